// The main window: its label, start location, user agent and page scripts.
#pragma once

#include <filesystem>

#include "app/config.hpp"
#include "shell/app.hpp"

namespace kesp {

// The label the main window is known by: the bridge rule and the download notices find it with it.
inline constexpr const char* main_window_label = "kesp";

// Builds the main window, still hidden. Invalid configurations end the program.
shell::Window get_window(shell::App& app, KespConfig config, std::filesystem::path data_dir);

}  // namespace kesp
