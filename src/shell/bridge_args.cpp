/*
 * Turns a bridge command name and its JSON argument text into a BuiltinCall. read_builtin_call
 * looks the name up in the commands table, parses the JSON, then fills only the fields that the
 * matched function uses. The small readers below return an Error naming the offending member. A
 * byte argument may refer to one of the caller's buffers, which is then moved out of the caller's
 * list.
 */
#include "shell/bridge_args.hpp"

#include <algorithm>
#include <utility>

#include "shell/json.hpp"

namespace shell {

namespace {

// Names must match exactly. A name with the "shell:" prefix that is not listed here passes
// is_builtin_command but fails in read_builtin_call with "not found".
constexpr std::pair<std::string_view, Builtin> commands[] = {
    {"shell:window|start_dragging", Builtin::start_dragging},
    {"shell:window|is_fullscreen", Builtin::is_fullscreen},
    {"shell:window|set_fullscreen", Builtin::set_fullscreen},
    {"shell:opener|open_external", Builtin::open_external},
    {"shell:fs|read_text_file", Builtin::read_text_file},
    {"shell:fs|write_text_file", Builtin::write_text_file},
    {"shell:fs|read_file", Builtin::read_file},
    {"shell:fs|write_file", Builtin::write_file},
    {"shell:fs|exists", Builtin::exists},
};

// Returns null both when the arguments are not an object (a JSON array or null, say) and when the
// member is absent, so either case gives the same "invalid args" message.
const rapidjson::Value* member(const rapidjson::Document& args, const char* name) {
    if (!args.IsObject()) return nullptr;
    auto it = args.FindMember(name);
    return it == args.MemberEnd() ? nullptr : &it->value;
}

// For example, invalid("path", "a string") gives "invalid args: `path` must be a string".
std::unexpected<Error> invalid(const char* name, const char* expected) {
    return fail(std::string("invalid args: `") + name + "` must be " + expected);
}

Result<std::string> string_member(const rapidjson::Document& args, const char* name) {
    const rapidjson::Value* value = member(args, name);
    if (!value || !value->IsString()) return invalid(name, "a string");
    // Built from the stored length, so a string with an embedded NUL is kept whole.
    return std::string(value->GetString(), value->GetStringLength());
}

// Bytes come as a buffer of the call ({"$bytes": i}) or as an array of integers 0 to 255.
Result<std::vector<std::uint8_t>> bytes_member(const rapidjson::Document& args, const char* name,
                                               std::vector<std::vector<std::uint8_t>>& buffers) {
    const rapidjson::Value* value = member(args, name);
    // Only an object whose single member is "$bytes" counts as a buffer reference; {"$bytes": 0,
    // "x": 1} falls through and then fails because it is not an array.
    if (value && value->IsObject() && value->MemberCount() == 1 && value->HasMember("$bytes")) {
        const rapidjson::Value& index = (*value)["$bytes"];
        // The index must be unsigned and below the buffer count: with two buffers, 0 and 1 pass
        // and 2 fails.
        if (!index.IsUint() || index.GetUint() >= buffers.size()) return invalid(name, "bytes");
        return std::move(buffers[index.GetUint()]);
    }
    if (!value || !value->IsArray()) return invalid(name, "bytes");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value->Size());
    for (const auto& byte : value->GetArray()) {
        // Negative, fractional or larger values fail the whole argument; [0, 255] gives two bytes.
        if (!byte.IsUint() || byte.GetUint() > 255) return invalid(name, "bytes");
        bytes.push_back(static_cast<std::uint8_t>(byte.GetUint()));
    }
    return bytes;
}

}  // namespace

// Checks the prefix only, not whether the command exists.
bool is_builtin_command(std::string_view command) {
    return command.starts_with("shell:");
}

Result<BuiltinCall> read_builtin_call(std::string_view command, std::string_view args_json,
                                      std::vector<std::vector<std::uint8_t>>& buffers) {
    const auto* known = std::find_if(std::begin(commands), std::end(commands),
                                     [&](const auto& entry) { return entry.first == command; });
    // The name is checked before the JSON is parsed, so an unknown command is reported even when
    // its arguments are malformed.
    if (known == std::end(commands)) return fail("command " + std::string(command) + " not found");
    rapidjson::Document args;
    if (auto parsed = json::parse(args_json, args); !parsed) return fail("invalid args: " + parsed.error().message);

    BuiltinCall call;
    call.function = known->second;
    // Only the named members are read, so extra members in the arguments are ignored.
    switch (call.function) {
        case Builtin::start_dragging:
        case Builtin::is_fullscreen:
            break;
        case Builtin::set_fullscreen: {
            const rapidjson::Value* flag = member(args, "fullscreen");
            if (!flag || !flag->IsBool()) return invalid("fullscreen", "a boolean");
            call.fullscreen = flag->GetBool();
            break;
        }
        case Builtin::open_external: {
            auto url = string_member(args, "url");
            if (!url) return std::unexpected(std::move(url.error()));
            call.url = std::move(*url);
            break;
        }
        case Builtin::read_text_file:
        case Builtin::read_file:
        case Builtin::exists:
        case Builtin::write_text_file:
        case Builtin::write_file: {
            auto path = string_member(args, "path");
            if (!path) return std::unexpected(std::move(path.error()));
            call.path = std::move(*path);
            // The path is read first, so a call with both a bad path and bad contents reports the
            // path.
            if (call.function == Builtin::write_text_file) {
                auto text = string_member(args, "contents");
                if (!text) return std::unexpected(std::move(text.error()));
                call.contents.assign(text->begin(), text->end());
            } else if (call.function == Builtin::write_file) {
                auto bytes = bytes_member(args, "contents", buffers);
                if (!bytes) return std::unexpected(std::move(bytes.error()));
                call.contents = std::move(*bytes);
            }
            break;
        }
    }
    return call;
}

}  // namespace shell
