/*
 * Each add overload appends one entry in call order and returns the menu, so calls can chain.
 */
#include "shell/menu.hpp"

namespace shell {

Menu& Menu::add(NativeItem item) {
    entries.emplace_back(item);
    return *this;
}

Menu& Menu::add(CustomItem item) {
    entries.emplace_back(std::move(item));
    return *this;
}

Menu& Menu::add(Submenu submenu) {
    entries.emplace_back(std::move(submenu));
    return *this;
}

}  // namespace shell
