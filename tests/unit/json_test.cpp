// Every reader of JSON that may be hostile: the bridge's arguments, the download commands' records, the wrapper
// configuration, the host settings and the saved window geometry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/params.hpp"
#include "shell/bridge_args.hpp"
#include "shell/json.hpp"
#include "shell/settings.hpp"
#include "shell/window_state.hpp"

namespace {

// A reader and what it says about a value put into a document it reads: "" when it took it, else its error (or
// warning). `whole`: the document is complete around the value, so only the value can be at fault.
struct NamedReader {
    const char* name;
    std::function<std::string(const std::string&)> read;
    bool whole = true;
};

const NamedReader readers[] = {
    {"shell JSON",
     [](const std::string& text) {
         rapidjson::Document doc;
         auto parsed = shell::json::parse("[" + text + "]", doc);
         return parsed ? std::string() : parsed.error().message;
     }},
    {"built-in function arguments",
     [](const std::string& text) {
         std::vector<std::vector<std::uint8_t>> buffers;
         auto call = shell::read_builtin_call("shell:fs|write_file",
                                              R"({"path": "/x", "contents": [], "x": )" + text + "}", buffers);
         return call ? std::string() : call.error().message;
     }},
    {"download command arguments",
     [](const std::string& text) {
         auto params =
             kesp::read_binary_download_params(R"({"params": {"filename": "a", "binary": [], "x": )" + text + "}}");
         return params ? std::string() : params.error();
     }},
    {"wrapper configuration",
     [](const std::string& text) {
         auto config = kesp::parse_kesp_config(R"({"extra": )" + text + "}");
         return config ? std::string() : config.error();
     },
     false},
    {"host settings",
     [](const std::string& text) {
         auto settings = shell::parse_host_settings(R"({"product-name": "p", "extra": )" + text + "}");
         return settings ? std::string() : settings.error().message;
     }},
    {"window geometry",
     [](const std::string& text) {
         std::vector<std::string> warnings;
         shell::parse_window_states(R"({"main": {"width": 10, "height": 10, "extra": )" + text + "}}", warnings);
         std::string all;
         for (const auto& warning : warnings) all += warning;
         return all;
     }},
};

std::string nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& core = "") {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + core.size());
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += core;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(UntrustedJson, NestingDeeperThanTheLimitIsRefusedByEveryReaderWithoutRecursing) {
    // Each reader puts the value one level down or more; a million levels would overflow any recursive reader.
    const struct {
        const char* what;
        std::string value;
    } too_deep[] = {
        {"arrays at the limit", nested(shell::json::max_depth, "[", "]")},
        {"objects beyond the limit", nested(shell::json::max_depth + 1, "{\"a\":", "}", "0")},
        {"a million arrays", nested(1'000'000, "[", "]")},
        {"a million unclosed arrays", std::string(1'000'000, '[')},
        {"a million objects and arrays", nested(500'000, "{\"k\":[", "]}")},
    };
    for (const NamedReader& reader : readers) {
        for (const auto& c : too_deep) {
            SCOPED_TRACE(std::string(reader.name) + ": " + c.what);
            EXPECT_NE(reader.read(c.value).find(shell::json::too_deep()), std::string::npos);
        }
    }
    // Shallow enough: read as usual (the readers that look at the value at all reject it for its type).
    EXPECT_EQ(readers[0].read(nested(shell::json::max_depth - 1, "[", "]")), "");
    EXPECT_EQ(readers[2].read(nested(200, "[", "]")), "");
    EXPECT_EQ(readers[4].read(nested(200, "{\"a\":", "}", "0")), "");
}

TEST(UntrustedJson, LongAndExtremeNumbersAreReadWithoutFault) {
    const std::string values[] = {
        "1e" + std::string(5000, '9'),
        "1e-" + std::string(5000, '9'),
        "0." + std::string(100000, '0') + "1e400",
        std::string(1000, '9') + "." + std::string(1000, '9') + "e-" + std::string(1000, '9'),
        "-" + std::string(400, '9'),
        "2.2250738585072011e-308",
        "1.7976931348623157e308",
        "123456789012345678901234567890e-999999999",
    };
    for (const NamedReader& reader : readers) {
        for (const std::string& value : values) {
            SCOPED_TRACE(std::string(reader.name) + ": " + value.substr(0, 30));
            const std::string said = reader.read(value);
            if (reader.whole && !said.empty()) {
                EXPECT_NE(said.find("umber"), std::string::npos) << said;
            }
        }
    }
}

}  // namespace
