// The status-area icon: Show, Hide and Quit for the main window.
#pragma once

#include <string>

#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace kesp {

shell::Tray build_tray(const std::string& product_name);

void tray_event_handle(const shell::App& app, const std::string& id);

}  // namespace kesp
