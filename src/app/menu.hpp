// The application menu and its event handler.
#pragma once

#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace kesp {

shell::Menu build_menu();

void menu_event_handle(shell::MenuEvent event);

}  // namespace kesp
