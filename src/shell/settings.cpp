#include "shell/settings.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <charconv>

namespace shell {

namespace {

using rapidjson::Value;

// Reads optional members; a member that is present with the wrong type is an error, not a silent default.
class Reader {
  public:
    explicit Reader(std::string& error) : error_(error) {}

    const Value* object(const Value& parent, const char* key) {
        auto it = parent.FindMember(key);
        if (it == parent.MemberEnd() || it->value.IsNull()) return nullptr;
        if (!it->value.IsObject()) return mismatch(key, "an object"), nullptr;
        return &it->value;
    }
    void text(const Value& parent, const char* key, std::optional<std::string>& out) {
        auto it = parent.FindMember(key);
        if (it == parent.MemberEnd() || it->value.IsNull()) return;
        if (!it->value.IsString()) return mismatch(key, "a string");
        out = it->value.GetString();
    }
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
    void mismatch(const char* key, const char* expected) {
        if (error_.empty()) error_ = std::string("`") + key + "` must be " + expected;
    }
    std::string& error_;
};

}  // namespace

Result<HostSettings> parse_host_settings(std::string_view document) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(document.data(), document.size());
    if (doc.HasParseError())
        return fail(std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at offset " +
                    std::to_string(doc.GetErrorOffset()));
    if (!doc.IsObject()) return fail("the host settings must be a JSON object");

    HostSettings settings;
    std::string error;
    Reader read(error);
    read.text(doc, "product-name", settings.product_name);
    read.text(doc, "version", settings.version);
    read.flag(doc, "bridge-global", settings.bridge_global);
    if (const Value* build = read.object(doc, "build")) {
        read.text(*build, "dist-dir", settings.dist_dir);
        read.text(*build, "before-dev-command", settings.before_dev_command);
        read.text(*build, "before-build-command", settings.before_build_command);
    }
    if (const Value* security = read.object(doc, "security")) {
        read.text(*security, "csp", settings.csp);
        if (const Value* rules = read.array(*security, "remote-access")) {
            for (const Value& rule : rules->GetArray()) {
                if (!rule.IsObject()) {
                    error = "`remote-access` entries must be objects";
                    break;
                }
                RemoteAccess access;
                std::optional<std::string> host;
                read.text(rule, "host", host);
                if (!host || host->empty()) {
                    if (error.empty()) error = "a `remote-access` entry needs a `host`";
                    break;
                }
                access.host = *host;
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
    if (!error.empty()) return fail(error);
    return settings;
}

namespace {

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; numeric ones of a pre-release may not have leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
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
        if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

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
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
        if (ec != std::errc() || ptr != number.data() + number.size())
            return fail("invalid number `" + std::string(number) + "` in version `" + std::string(text) + "`");
        rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
    }
    return version;
}

}  // namespace shell
