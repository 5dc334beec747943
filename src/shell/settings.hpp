// The host settings: how the shell hosts the site (bridge access, host functions, file scope, product identity).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/error.hpp"

namespace shell {

// Remote pages that may use the page bridge: a document whose origin has the host `host` exactly (compared in
// canonical form, see canonical_host) and one of `schemes` (any scheme when empty), shown in a window whose label is
// listed.
struct RemoteAccess {
    std::string host;
    std::vector<std::string> schemes;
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

// A host name as origins spell it: lower case, international names in their ASCII form, an IPv6 address without its
// brackets. Empty for text that is no host name.
std::string canonical_host(std::string_view host);

struct BridgeAccess {
    bool allowed = false;
    bool plugins = false;  // plugin commands too
};

// Whether a document may use the page bridge, judged by its security origin as the engine serializes it
// ("https://example.org:8443"; "null" for an opaque origin, which never may) and by the label of its window. Pages of
// the app-local origin are the app's own and may use all of it.
BridgeAccess bridge_access(const HostSettings& settings, std::string_view window_label, std::string_view origin);

// What the variables at the start of a file-scope pattern stand for.
struct ScopeFolders {
    std::filesystem::path download;  // $DOWNLOAD
    std::filesystem::path home;      // $HOME
};

// Whether the file functions may touch `path`, an absolute path with links and dot steps resolved. The folder a
// pattern's variable stands for is a path, taken literally whatever characters its name holds; the rest of the
// pattern is a shell pattern in which "*" stays within one folder and matches no hidden name.
bool in_file_scope(const std::vector<std::string>& scope, const ScopeFolders& folders,
                   const std::filesystem::path& path);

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
