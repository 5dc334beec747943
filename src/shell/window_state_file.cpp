// Reading the saved-state file, apart from the windows it is applied to.
#include "shell/json.hpp"
#include "shell/window_state.hpp"

namespace shell {

std::map<std::string, SavedWindow> parse_window_states(std::string_view text, std::vector<std::string>& warnings) {
    std::map<std::string, SavedWindow> states;
    rapidjson::Document doc;
    // A parse failure, or a root that is not an object, gives one warning and an empty map.
    if (auto parsed = json::parse(text, doc); !parsed) {
        warnings.push_back("ignoring unreadable window state: " + parsed.error().message);
        return states;
    }
    if (!doc.IsObject()) {
        warnings.push_back("ignoring unreadable window state: not a JSON object");
        return states;
    }
    // When a label appears twice, the later entry replaces the earlier one in `states`.
    for (auto& [key, value] : doc.GetObject()) {
        const std::string label(key.GetString(), key.GetStringLength());
        // Entries that are not objects are skipped without a warning.
        if (!value.IsObject()) continue;
        SavedWindow saved;
        auto integer = [&](const char* name, int& out) {
            auto it = value.FindMember(name);
            if (it == value.MemberEnd() || !it->value.IsInt()) return false;
            out = it->value.GetInt();
            return true;
        };
        auto flag = [&](const char* name, bool& out) {
            auto it = value.FindMember(name);
            if (it != value.MemberEnd() && it->value.IsBool()) out = it->value.GetBool();
        };
        // Width and height must both be integers from 1 to 100000; otherwise the whole entry is
        // dropped with a warning.
        if (!integer("width", saved.width) || !integer("height", saved.height) || saved.width <= 0 ||
            saved.height <= 0 || saved.width > 100000 || saved.height > 100000) {
            warnings.push_back("ignoring unreadable window state for `" + label + "`");
            continue;
        }
        // A position far outside any screen is pulled back later; one that would overflow arithmetic is no position.
        saved.has_position = integer("x", saved.x) && integer("y", saved.y) && saved.x > -1000000 &&
                             saved.x < 1000000 && saved.y > -1000000 && saved.y < 1000000;
        // A flag that is missing or not a boolean keeps its default.
        flag("maximized", saved.maximized);
        flag("visible", saved.visible);
        flag("decorated", saved.decorated);
        flag("fullscreen", saved.fullscreen);
        states[label] = saved;
    }
    return states;
}

}  // namespace shell
