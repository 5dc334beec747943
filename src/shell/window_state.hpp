// Window-geometry persistence: restores a window's saved state when it is created and saves it at exit.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "shell/app.hpp"

namespace shell {

enum StateFlags : unsigned {
    StateSize = 1,
    StatePosition = 2,
    StateMaximized = 4,
    StateVisible = 8,
    StateDecorations = 16,
    StateFullscreen = 32,
    StateAll = 63,
};

struct WindowStateOptions {
    unsigned flags = StateAll;
    std::set<std::string> denylist;      // windows left alone entirely
    std::set<std::string> skip_initial;  // windows that are tracked but not restored at creation
};

// The saved-state file: <per-user config folder>/<bundle identifier>/window-state.json.
std::filesystem::path window_state_file(const std::string& bundle_identifier);

std::unique_ptr<Plugin> window_state_plugin(WindowStateOptions options);

}  // namespace shell
