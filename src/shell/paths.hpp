// The user's folders, by one rule for the whole program.
#pragma once

#include <filesystem>
#include <optional>

namespace shell {

// $HOME, else the password database's home folder; none when neither names one.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path (a relative one is ignored, as the XDG rules say), else ~/.config;
// none without a home folder.
std::optional<std::filesystem::path> user_config_dir();

}  // namespace shell
