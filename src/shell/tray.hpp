// A status-area icon with a menu (StatusNotifierItem through Ayatana AppIndicator, XEmbed tray as fallback).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace shell {

class App;

struct TrayItem {
    std::string id;
    std::string title;
};

struct Tray {
    std::string tooltip;
    std::vector<TrayItem> items;
    std::function<void(const App&, const std::string& id)> on_item;
};

}  // namespace shell
