/*
 * Builds the application menu bar, a single "File" submenu that mixes native edit and window items
 * with two custom items, and handles the events of those custom items. The handler tells the
 * custom items apart only by their id strings, so the ids given in build_menu and the ones tested
 * in menu_event_handle must stay the same. Any failure while handling an event ends the program
 * through shell::fatal.
 */
#include "app/menu.hpp"

#include "shell/error.hpp"

namespace kesp {

shell::Menu build_menu() {
    using shell::NativeItem;
    shell::Menu file;
    file.add(NativeItem::Copy)
        .add(NativeItem::Cut)
        .add(NativeItem::Paste)
        .add(NativeItem::Undo)
        .add(NativeItem::Redo)
        .add(NativeItem::SelectAll)
        .add(NativeItem::Separator)
        .add(shell::CustomItem{"goto_url", "Go to URL...", "CmdOrCtrl+Shift+L", true, false})
        .add(NativeItem::Separator)
        .add(NativeItem::ToggleFullScreen)
        .add(NativeItem::Minimize)
        .add(NativeItem::Hide)
        .add(NativeItem::HideOthers)
        .add(NativeItem::ShowAll)
        .add(NativeItem::Separator)
        .add(shell::CustomItem{"close", "Close Window", "CmdOrCtrl+W", true, false})
        .add(NativeItem::Quit);
    shell::Menu bar;
    bar.add(shell::Submenu{"File", true, std::move(file)});
    return bar;
}

void menu_event_handle(shell::MenuEvent event) {
    // Only the two custom ids do anything here; any other id falls through both branches and is
    // ignored. "close" minimizes the window instead of closing it.
    if (event.id == "close") {
        if (auto result = event.window.minimize(); !result)
            shell::fatal("can't minimize window", result.error().message);
    } else if (event.id == "goto_url") {
        if (auto result = event.window.eval("showUrlModal();"); !result) shell::fatal(result.error().message);
    }
}

}  // namespace kesp
