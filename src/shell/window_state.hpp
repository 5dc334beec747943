// Window-geometry persistence: restores a window's saved state when it is created and saves it at exit.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// What the file keeps of one window.
struct SavedWindow {
    int width = 0, height = 0;
    int x = 0, y = 0;
    bool has_position = false;
    bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

// Reads the file's text: one entry per window label. Whatever cannot be read is left out, and `warnings` gets a
// line about it; the file is written by us, but what is on disk may be anything.
std::map<std::string, SavedWindow> parse_window_states(std::string_view text, std::vector<std::string>& warnings);

std::unique_ptr<Plugin> window_state_plugin(WindowStateOptions options);

}  // namespace shell
