/*
 * Turns the JSON host settings into a HostSettings value and answers the questions the shell asks
 * of them: whether an origin may use the page bridge, whether a path lies in the file scope, and
 * how a version string splits into semantic-version parts. Parsing goes through a Reader that
 * fills fields in place and records only the first type mismatch, so parse_host_settings keeps
 * reading after a bad member and reports the failure once at the end. bridge_access relies on
 * canonical_host so that rule hosts and origin hosts are compared in one form.
 */
#include "shell/settings.hpp"

#include <fnmatch.h>
#include <glib.h>

#include <algorithm>
#include <charconv>

#include "shell/json.hpp"

namespace shell {

namespace {

using rapidjson::Value;

// Reads optional members; a member that is present with the wrong type is an error, not a silent default.
class Reader {
  public:
    // Holds the caller's error string by reference. Every read method leaves its output untouched
    // when the key is absent or null, so defaults set before the call survive.
    explicit Reader(std::string& error) : error_(error) {}

    const Value* object(const Value& parent, const char* key) {
        auto it = parent.FindMember(key);
        if (it == parent.MemberEnd() || it->value.IsNull()) return nullptr;
        // The comma expression records the mismatch and still returns null, so the caller skips
        // the section as if it were absent.
        if (!it->value.IsObject()) return mismatch(key, "an object"), nullptr;
        return &it->value;
    }
    void text(const Value& parent, const char* key, std::optional<std::string>& out) {
        auto it = parent.FindMember(key);
        if (it == parent.MemberEnd() || it->value.IsNull()) return;
        if (!it->value.IsString()) return mismatch(key, "a string");
        out = it->value.GetString();
    }
    // Assigns only when a string was read; otherwise the prior value, such as an empty default,
    // stays.
    void text(const Value& parent, const char* key, std::string& out) {
        std::optional<std::string> value;
        text(parent, key, value);
        if (value) out = *value;
    }
    void flag(const Value& parent, const char* key, bool& out) {
        auto it = parent.FindMember(key);
        if (it == parent.MemberEnd() || it->value.IsNull()) return;
        if (!it->value.IsBool()) return mismatch(key, "true or false");
        out = it->value.GetBool();
    }
    // Appends to `out` rather than replacing it. A non-string item stops the loop with the earlier
    // strings already appended, e.g. ["a", 1, "b"] leaves just "a" and records the error.
    void texts(const Value& parent, const char* key, std::vector<std::string>& out) {
        auto it = parent.FindMember(key);
        if (it == parent.MemberEnd() || it->value.IsNull()) return;
        if (!it->value.IsArray()) return mismatch(key, "an array of strings");
        for (const Value& item : it->value.GetArray()) {
            if (!item.IsString()) return mismatch(key, "an array of strings");
            out.emplace_back(item.GetString());
        }
    }
    const Value* array(const Value& parent, const char* key) {
        auto it = parent.FindMember(key);
        if (it == parent.MemberEnd() || it->value.IsNull()) return nullptr;
        if (!it->value.IsArray()) return mismatch(key, "an array"), nullptr;
        return &it->value;
    }

  private:
    // Keeps only the first mismatch, so the final message points at the earliest bad member.
    void mismatch(const char* key, const char* expected) {
        if (error_.empty()) error_ = std::string("`") + key + "` must be " + expected;
    }
    std::string& error_;
};

}  // namespace

Result<HostSettings> parse_host_settings(std::string_view document) {
    rapidjson::Document doc;
    if (auto parsed = json::parse(document, doc); !parsed) return std::unexpected(std::move(parsed.error()));
    if (!doc.IsObject()) return fail("the host settings must be a JSON object");

    HostSettings settings;
    std::string error;
    Reader read(error);
    read.text(doc, "product-name", settings.product_name);
    read.text(doc, "version", settings.version);
    read.flag(doc, "bridge-global", settings.bridge_global);
    // Sections are optional. A section that is present but not an object records a mismatch, and
    // its fields keep their defaults.
    if (const Value* build = read.object(doc, "build")) {
        read.text(*build, "dist-dir", settings.dist_dir);
        read.text(*build, "before-dev-command", settings.before_dev_command);
        read.text(*build, "before-build-command", settings.before_build_command);
    }
    if (const Value* security = read.object(doc, "security")) {
        read.text(*security, "csp", settings.csp);
        if (const Value* rules = read.array(*security, "remote-access")) {
            // The first bad entry stops the loop. Entries accepted before it stay in
            // remote_access, but the recorded error makes the whole parse fail at the end.
            for (const Value& rule : rules->GetArray()) {
                if (!rule.IsObject()) {
                    error = "`remote-access` entries must be objects";
                    break;
                }
                RemoteAccess access;
                std::optional<std::string> host;
                read.text(rule, "host", host);
                // An empty host is refused like a missing one; bridge_access returns before the
                // rules for an empty origin host, so such a rule could never match.
                if (!host || host->empty()) {
                    // Guarded so that a type mismatch on `host`, already recorded by text(), keeps
                    // its more precise message.
                    if (error.empty()) error = "a `remote-access` entry needs a `host`";
                    break;
                }
                access.host = *host;
                read.texts(rule, "schemes", access.schemes);
                read.texts(rule, "windows", access.windows);
                read.flag(rule, "plugins", access.plugins);
                settings.remote_access.push_back(std::move(access));
            }
        }
    }
    if (const Value* updater = read.object(doc, "updater")) read.flag(*updater, "active", settings.updater_active);
    if (const Value* tray = read.object(doc, "tray")) {
        read.text(*tray, "icon", settings.tray_icon);
        read.flag(*tray, "template", settings.tray_icon_as_template);
    }
    if (const Value* functions = read.object(doc, "host-functions")) {
        read.flag(*functions, "all", settings.host_functions);
        if (const Value* files = read.object(*functions, "fs")) {
            read.flag(*files, "all", settings.fs_functions);
            read.texts(*files, "scope", settings.fs_scope);
        }
    }
    // Any recorded error discards the whole result, so partial settings never reach the caller.
    if (!error.empty()) return fail(error);
    return settings;
}

// Brackets are stripped only when both are present, e.g. "[::1]" becomes "::1", and "Example.ORG"
// becomes "example.org".
std::string canonical_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // GLib's IDN conversion reads past the end of text that is not UTF-8.
    if (host.empty() || !g_utf8_validate_len(host.data(), host.size(), nullptr)) return "";
    // g_hostname_to_ascii gives the ASCII form of an international name and null for text it
    // cannot convert, which becomes empty here.
    gchar* ascii = g_hostname_to_ascii(std::string(host).c_str());
    if (!ascii) return "";
    std::string out = ascii;
    g_free(ascii);
    // Lowercased afterwards so that names differing only in the case of ASCII letters compare
    // equal.
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

BridgeAccess bridge_access(const HostSettings& settings, std::string_view window_label, std::string_view origin) {
    // An opaque origin (a sandboxed frame, a data: document) belongs to no site, whatever its address says.
    if (origin == "null" || origin.find('\0') != std::string_view::npos) return {};
    // G_URI_FLAGS_ENCODED leaves percent escapes as they are instead of decoding them into the
    // host.
    GUri* uri = g_uri_parse(std::string(origin).c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return {};
    const std::string scheme = g_uri_get_scheme(uri);  // lower case
    // The host is copied out before g_uri_unref below frees the URI the getters read from.
    const std::string host = canonical_host(g_uri_get_host(uri) ? g_uri_get_host(uri) : "");
    g_uri_unref(uri);
    // The app-local scheme is granted everything whatever its host, and this is checked before the
    // empty-host test.
    if (scheme == app_scheme) return {true, true};
    if (host.empty()) return {};
    // Rules are tried in order and the first one whose host, scheme and window all match decides.
    // A rule that matches the host and scheme but not the window falls through to later rules.
    for (const RemoteAccess& rule : settings.remote_access) {
        // The exact host: no subdomains.
        if (canonical_host(rule.host) != host) continue;
        if (!rule.schemes.empty() &&
            std::none_of(rule.schemes.begin(), rule.schemes.end(), [&](const std::string& wanted) {
                return g_ascii_strcasecmp(wanted.c_str(), scheme.c_str()) == 0;
            }))
            continue;
        // An empty windows list admits no window, so a rule grants nothing unless it names at
        // least one label.
        for (const std::string& window : rule.windows)
            if (window == window_label) return {true, rule.plugins};
    }
    return {};
}

namespace {

// The folder as a pattern that matches exactly its own path.
std::string literal_pattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Backslash-escapes fnmatch's special characters, so a folder such as /home/a[1] matches
        // only itself and not /home/a1.
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Entries are tried in order and the first match wins. An entry that starts with neither variable
// is used as a pattern unchanged.
bool in_file_scope(const std::vector<std::string>& scope, const ScopeFolders& folders,
                   const std::filesystem::path& path) {
    for (const std::string& entry : scope) {
        std::string pattern = entry;
        for (const auto& [variable, folder] :
             {std::pair<std::string_view, const std::filesystem::path&>{"$DOWNLOAD", folders.download},
              {"$HOME", folders.home}}) {
            if (!entry.starts_with(variable)) continue;
            // A variable with no folder behind it opens nothing.
            if (folder.empty()) {
                pattern.clear();
                break;
            }
            pattern = literal_pattern(folder.string()) + entry.substr(variable.size());
            break;
        }
        // Skips entries whose variable has no folder, as well as empty entries.
        if (pattern.empty()) continue;
        // Component by component: "*" never crosses a slash nor matches a name that starts with a dot.
        if (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
    }
    return false;
}

namespace {

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; numeric ones of a pre-release may not have leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
    // Empty text and empty parts fail, as in "rc..1" or a trailing dot.
    if (text.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t end = text.find('.', start);
        std::string_view part =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty()) return false;
        bool numeric = true;
        for (char c : part) {
            if (!identifier_char(c)) return false;
            numeric = numeric && c >= '0' && c <= '9';
        }
        // E.g. "01" fails in a pre-release but passes in build metadata, while a lone "0" or "0a"
        // passes in both.
        if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

// Peels from the end: build metadata after the first '+', then the pre-release after the first '-'
// of what remains, then three numbers. E.g. "1.2.3-rc.1+b5" gives build "b5", pre-release "rc.1"
// and core "1.2.3". A hyphen inside a pre-release stays in it, e.g. "1.0.0-a-b" gives "a-b".
Result<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(version.build, false))
            return fail("invalid build metadata in version `" + std::string(text) + "`");
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(version.pre_release, true))
            return fail("invalid pre-release in version `" + std::string(text) + "`");
        rest = rest.substr(0, dash);
    }
    unsigned long long* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        size_t end = i < 2 ? rest.find('.') : rest.size();
        if (end == std::string_view::npos) return fail("version `" + std::string(text) + "` needs major.minor.patch");
        std::string_view number = rest.substr(0, end);
        if (number.empty() || (number.size() > 1 && number[0] == '0'))
            return fail("invalid number `" + std::string(number) + "` in version `" + std::string(text) + "`");
        // from_chars takes no sign. A value too large for unsigned long long sets ec, and a
        // trailing non-digit leaves ptr short; both fail.
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
        if (ec != std::errc() || ptr != number.data() + number.size())
            return fail("invalid number `" + std::string(number) + "` in version `" + std::string(text) + "`");
        rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
    }
    return version;
}

}  // namespace shell
