// The host settings: how the shell hosts the site (bridge access, host functions, file scope, product identity).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/error.hpp"

namespace shell {

// Remote pages that may use the page bridge: a page whose URL host equals `host` exactly (any scheme), shown in a
// window whose label is listed.
struct RemoteAccess {
    std::string host;
    std::vector<std::string> windows;
    bool plugins = false;  // whether plugin commands are open to these pages
};

struct HostSettings {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::optional<std::string> csp;  // none: app-local pages get no content-security policy
    std::vector<RemoteAccess> remote_access;
    bool updater_active = false;
    std::optional<std::string> tray_icon;
    bool tray_icon_as_template = false;
    bool host_functions = true;
    bool fs_functions = true;
    // Path patterns the file functions may touch; "$DOWNLOAD" and "$HOME" stand for those folders, "*" for any
    // name within one folder.
    std::vector<std::string> fs_scope;
    bool bridge_global = true;
    std::string dist_dir;
    std::string before_dev_command;
    std::string before_build_command;
};

// Parses the host settings document. Absent settings take the defaults above.
Result<HostSettings> parse_host_settings(std::string_view document);

struct SemVer {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

// Semantic Versioning 2.0.0.
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::vector<std::string> authors;
    std::string description;
};

// Everything the shell needs at run time, built once at start-up and moved into the shell.
struct Context {
    HostSettings settings;
    std::string bundle_identifier;
    std::span<const EmbeddedFile> assets;
    const EmbeddedFile* tray_image = nullptr;  // decoded RGBA pixels, compressed
    PackageInfo package;
};

}  // namespace shell
