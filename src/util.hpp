// Helpers shared by start-up and the download commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "app/config.hpp"
#include "shell/settings.hpp"
#include "shell/window.hpp"

namespace kesp {

// Parses both compiled-in documents; a failure ends the program.
std::pair<KespConfig, shell::HostSettings> get_kesp_config();

// The web data directory ($XDG_CONFIG_HOME or ~/.config, joined with the product name), created one level deep
// when missing. Failures end the program.
std::filesystem::path get_data_dir(shell::HostSettings settings);

// A path in the same folder at which nothing exists yet: the wanted path when free, else the stem numbered on.
std::string check_file_or_append(const std::string& path);

enum class DownloadMessageKind : std::uint8_t { Start = 0, Success = 1, Failure = 2 };

// The notice text, Chinese when LANG starts with "zh" (read at every call), else English.
std::string get_download_message(DownloadMessageKind kind);

// The script that shows `message` as a toast: kespToast("...");
std::string toast_script(const std::string& message);

// Shows a toast in the window's page; fire and forget.
void show_toast(const shell::Window& window, const std::string& message);

}  // namespace kesp
