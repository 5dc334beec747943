// The wrapper configuration records and their strict mapping from JSON.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kesp {

template <class T>
struct PlatformSpecific {
    T macos{};
    T linux{};
    T windows{};

    // The entry of the platform this build runs on.
    const T& current() const { return linux; }

    friend bool operator==(const PlatformSpecific&, const PlatformSpecific&) = default;
};

struct WindowConfig {
    std::string url;
    bool transparent = false;
    bool fullscreen = false;
    double width = 0;
    double height = 0;
    bool resizable = false;
    std::string url_type;

    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

struct KespConfig {
    std::vector<WindowConfig> windows;
    PlatformSpecific<std::string> user_agent;
    PlatformSpecific<bool> menu;
    PlatformSpecific<bool> system_tray;

    friend bool operator==(const KespConfig&, const KespConfig&) = default;
};

// Maps a wrapper configuration document onto the records. Keys may come in any order; every field is required;
// unknown keys are skipped (and still validated) at every level; a duplicate key, a wrong type or trailing text is an
// error. Error descriptions name the record ("struct WindowConfig") and carry the line and column.
std::expected<KespConfig, std::string> parse_kesp_config(std::string_view document);

}  // namespace kesp
