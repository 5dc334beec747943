// Application menus as values: built once, handed to the app builder.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace shell {

// Items whose titles, shortcuts and actions are the platform's own.
enum class NativeItem {
    Copy,
    Cut,
    Paste,
    Undo,
    Redo,
    SelectAll,
    Separator,
    ToggleFullScreen,
    Minimize,
    Hide,
    HideOthers,
    ShowAll,
    CloseWindow,
    Quit,
};

// An item that raises a menu event carrying its id. Accelerators read like "CmdOrCtrl+Shift+L".
struct CustomItem {
    std::string id;
    std::string title;
    std::string accelerator;
    bool enabled = true;
    bool selected = false;
};

struct Submenu;

struct Menu {
    std::vector<std::variant<NativeItem, CustomItem, Submenu>> entries;

    Menu& add(NativeItem item);
    Menu& add(CustomItem item);
    Menu& add(Submenu submenu);
};

struct Submenu {
    std::string title;
    bool enabled = true;
    Menu menu;
};

}  // namespace shell
