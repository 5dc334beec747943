/*
 * Looks up the user's home and config folders from the environment, falling back to the password
 * database and then to home/.config.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace shell {

std::optional<std::filesystem::path> home_dir() {
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_config_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config";
}

}  // namespace shell
