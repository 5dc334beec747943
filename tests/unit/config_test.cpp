#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "app/documents.hpp"
#include "shell/settings.hpp"

namespace {

using kesp::KespConfig;
using kesp::parse_kesp_config;

// The wrapper configuration as a build with the default settings compiles it in.
const std::string shipped(shell::find_embedded(kesp_documents(), "wrapper")->text());

// The shipped document with the first occurrence of `from` replaced by `to`.
std::string shipped_with(std::string_view from, std::string_view to) {
    std::string document = shipped;
    const auto at = document.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture text not found: " + std::string(from));
    return document.replace(at, from.size(), to);
}

KespConfig parse_or_fail(const std::string& document) {
    auto config = parse_kesp_config(document);
    if (!config) {
        ADD_FAILURE() << config.error() << "\nin:\n" << document;
        return {};
    }
    return *config;
}

TEST(ParseKespConfig, ShippedDocumentGivesTheShippedValues) {
    const KespConfig config = parse_or_fail(shipped);
    ASSERT_EQ(config.windows.size(), 1u);
    const kesp::WindowConfig& window = config.windows[0];
    EXPECT_EQ(window.url, "https://www.wikipedia.org");
    EXPECT_TRUE(window.transparent);
    EXPECT_FALSE(window.fullscreen);
    EXPECT_EQ(window.width, 1200.0);
    EXPECT_EQ(window.height, 780.0);
    EXPECT_TRUE(window.resizable);
    EXPECT_EQ(window.url_type, "web");
    EXPECT_EQ(config.user_agent.macos,
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.1 "
              "Safari/605.1.15");
    EXPECT_EQ(config.user_agent.linux,
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 Safari/537.36");
    EXPECT_EQ(config.user_agent.current(), config.user_agent.linux);
    EXPECT_EQ(config.user_agent.windows,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 "
              "Safari/537.36");
    EXPECT_EQ(config.menu, (kesp::PlatformSpecific<bool>{false, false, false}));
    EXPECT_EQ(config.system_tray, (kesp::PlatformSpecific<bool>{false, true, true}));
    EXPECT_TRUE(config.system_tray.current());
}

// Documents that differ from the shipped one only in ways the mapping ignores.
TEST(ParseKespConfig, OrderUnknownKeysAndLayoutDoNotChangeTheRecords) {
    const KespConfig expected = parse_or_fail(shipped);
    const struct {
        const char* what;
        std::string document;
    } cases[] = {
        {"keys reordered at every level", R"({
            "inject": [],
            "system_tray": {"windows": true, "linux": true, "macos": false},
            "menu": {"windows": false, "macos": false, "linux": false},
            "user_agent": {
                "windows": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 Safari/537.36",
                "linux": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 Safari/537.36",
                "macos": "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.1 Safari/605.1.15"
            },
            "windows": [{"url_type": "web", "resizable": true, "height": 780, "width": 1200,
                         "fullscreen": false, "transparent": true, "url": "https://www.wikipedia.org"}]
        })"},
        {"no inject key", shipped_with(R"(,
    "inject": [])",
                                       "")},
        {"unknown top-level keys of every kind",
         shipped_with(R"("inject": [])", R"("inject": [], "n": null, "t": true, "num": -1.5e3, "s": "x\"]}")")},
        {"unknown key in a window", shipped_with(R"("url_type": "web")", R"("url_type": "web", "title": "Kesp")")},
        {"unknown key in a platform record", shipped_with(R"("macos": false,)", R"("macos": false, "freebsd": 1,)")},
        {"nested object and array under an unknown key",
         shipped_with(R"("inject": [])",
                      R"("inject": [{"a": [1, {"b": [[], {}]}], "c": {"d": null}}], "x": {"y": [true, false]})")},
        {"unknown key before the known ones", shipped_with(R"("url":)", R"("skip": {"url": 5}, "url":)")},
        {"compact layout, whitespace after the value",
         R"({"windows":[{"url":"https://www.wikipedia.org","transparent":true,"fullscreen":false,"width":1200,)"
         R"("height":780,"resizable":true,"url_type":"web"}],"user_agent":{"macos":"Mozilla/5.0 (Macintosh; Intel )"
         R"(Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.1 Safari/605.1.15","linux":)"
         R"("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 Safari/537.36",)"
         R"("windows":"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) )"
         R"(Chrome/108.0.0.0 Safari/537.36"},"menu":{"macos":false,"linux":false,"windows":false},)"
         R"("system_tray":{"macos":false,"linux":true,"windows":true}})"
         "\r\n\t "},
        {"numbers written as fractions", shipped_with("1200", "1.2e3")},
        {"escapes in strings", shipped_with(R"("https://www.wikipedia.org")", R"("https:\/\/www.wiki\u0070edia.org")")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_or_fail(c.document), expected);
    }
}

TEST(ParseKespConfig, ReadsOtherValidValues) {
    const KespConfig fractional = parse_or_fail(shipped_with("1200", "1200.5"));
    ASSERT_EQ(fractional.windows.size(), 1u);
    EXPECT_EQ(fractional.windows[0].width, 1200.5);

    const KespConfig two = parse_or_fail(shipped_with(R"(    ],
    "user_agent")",
                                                      R"(        ,{"url": "index.html", "transparent": false,
            "fullscreen": true, "width": 0.25, "height": -3, "resizable": false, "url_type": "local"}
    ],
    "user_agent")"));
    ASSERT_EQ(two.windows.size(), 2u);
    EXPECT_EQ(two.windows[0].url, "https://www.wikipedia.org");
    EXPECT_EQ(two.windows[1], (kesp::WindowConfig{.url = "index.html",
                                                  .transparent = false,
                                                  .fullscreen = true,
                                                  .width = 0.25,
                                                  .height = -3,
                                                  .resizable = false,
                                                  .url_type = "local"}));

    // An empty list is the window construction's problem, not the parser's.
    const std::string_view first_window = R"(
        {
            "url": "https://www.wikipedia.org",
            "transparent": true,
            "fullscreen": false,
            "width": 1200,
            "height": 780,
            "resizable": true,
            "url_type": "web"
        }
    )";
    EXPECT_TRUE(parse_or_fail(shipped_with(first_window, "")).windows.empty());
}

TEST(ParseKespConfig, RejectsDocumentsThatBreakTheMapping) {
    const struct {
        const char* what;
        std::string document;
        std::string error;  // a part of the description
    } cases[] = {
        {"missing system_tray",
         shipped_with(R"(,
    "system_tray": {
        "macos": false,
        "linux": true,
        "windows": true
    })",
                      ""),
         "struct KespConfig: missing field `system_tray`"},
        {"missing window field", shipped_with(R"("height": 780,)", ""), "struct WindowConfig: missing field `height`"},
        {"missing platform entry", shipped_with(R"("macos": false,)", ""),
         "struct PlatformSpecific: missing field `macos`"},
        {"key with other case", shipped_with(R"("menu")", R"("Menu")"), "struct KespConfig: missing field `menu`"},
        {"width as a string", shipped_with("1200", R"("1200")"),
         R"(struct WindowConfig: invalid type: string "1200", expected f64)"},
        {"width as null", shipped_with("1200", "null"), "struct WindowConfig: invalid type: null, expected f64"},
        {"boolean as a string", shipped_with(R"("transparent": true)", R"("transparent": "true")"),
         R"(struct WindowConfig: invalid type: string "true", expected a boolean)"},
        {"boolean as a number", shipped_with(R"("fullscreen": false)", R"("fullscreen": 0)"),
         "struct WindowConfig: invalid type: integer `0`, expected a boolean"},
        {"url as a number", shipped_with(R"("https://www.wikipedia.org")", "1"),
         "struct WindowConfig: invalid type: integer `1`, expected a string"},
        {"user agent as an array", shipped_with(R"("linux": "Mozilla)", R"("linux": ["Mozilla"], "x": "Mozilla)"),
         "struct PlatformSpecific: invalid type: array, expected a string"},
        {"menu entry as null", shipped_with(R"("linux": false)", R"("linux": null)"),
         "struct PlatformSpecific: invalid type: null, expected a boolean"},
        {"menu as a boolean",
         shipped_with(R"("menu": {
        "macos": false,
        "linux": false,
        "windows": false
    })",
                      R"("menu": false)"),
         "struct KespConfig: invalid type: boolean `false`, expected struct PlatformSpecific"},
        {"windows as an object", shipped_with(R"("windows": [)", R"("windows": {"a": [)") + "}",
         "struct KespConfig: invalid type: object, expected an array"},
        {"window as a string",
         shipped_with(R"(    ],
    "user_agent")",
                      R"(, "window"],
    "user_agent")"),
         R"(struct KespConfig: invalid type: string "window", expected struct WindowConfig)"},
        {"record as an array", "[]", "struct KespConfig: invalid type: array, expected struct KespConfig"},
        {"menu given twice",
         shipped_with(R"("inject": [])", R"("menu": {"macos": true, "linux": true, "windows": true})"),
         "struct KespConfig: duplicate field `menu`"},
        {"window key given twice", shipped_with(R"("width": 1200,)", R"("width": 1200, "width": 1300,)"),
         "struct WindowConfig: duplicate field `width`"},
        {"unknown key given twice", shipped_with(R"("inject": [])", R"("inject": [], "inject": [])"),
         "struct KespConfig: duplicate field `inject`"},
        {"key twice in a skipped object", shipped_with(R"("inject": [])", R"("inject": [{"a": 1, "a": 2}])"),
         "duplicate field `a`"},
        {"invalid value under an unknown key", shipped_with(R"("inject": [])", R"("inject": [1, tru])"),
         "struct KespConfig: expected a JSON value"},
        {"unclosed array under an unknown key", shipped_with(R"("inject": [])", R"("inject": [1, }])"),
         "struct KespConfig: expected a JSON value"},
        {"syntax error in a skipped value inside a window",
         shipped_with(R"("url_type": "web")", R"("url_type": "web", "x": {"y": 01})"),
         "struct WindowConfig: expected `,` or `}` after an object member"},
        {"trailing text", shipped + "}", "struct KespConfig: trailing characters"},
        {"second document", shipped + "{}", "struct KespConfig: trailing characters"},
        {"trailing comma", shipped_with(R"("url_type": "web")", R"("url_type": "web",)"),
         "struct WindowConfig: expected a member name in double quotes"},
        {"comment", shipped_with(R"("inject": [])", R"("inject": [] // none)"),
         "struct KespConfig: expected `,` or `}` after an object member"},
        {"single quotes", shipped_with(R"("web")", "'web'"), "struct WindowConfig: expected a JSON value"},
        {"NaN", shipped_with("1200", "NaN"), "struct WindowConfig: expected a JSON value"},
        {"number too large for f64", shipped_with("1200", "1e400"), "struct WindowConfig: number out of range"},
        {"raw newline in a string", shipped_with("www.wiki", "www\n.wiki"),
         "struct WindowConfig: control character in string"},
        {"invalid UTF-8 in a string",
         shipped_with("web",
                      "w\xff"
                      "b"),
         "struct WindowConfig: invalid UTF-8 in string"},
        {"cut short", shipped.substr(0, shipped.size() / 2), "the document ends early"},
        {"empty", "", "struct KespConfig: the document is empty"},
        {"only whitespace", " \n", "struct KespConfig: the document is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto config = parse_kesp_config(c.document);
        ASSERT_FALSE(config.has_value());
        EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
        EXPECT_NE(config.error().find(" at line "), std::string::npos) << config.error();
    }
}

TEST(ParseKespConfig, ErrorsCarryTheLineAndColumn) {
    const struct {
        std::string document;
        std::string error;
    } cases[] = {
        // A wrong value: its last character.
        {shipped_with("1200", R"("1200")"),
         R"(struct WindowConfig: invalid type: string "1200", expected f64 at line 7 column 27)"},
        // A missing field: the closing brace of its object.
        {R"({"windows": [],
  "user_agent": {"macos": "", "linux": ""}})",
         "struct PlatformSpecific: missing field `windows` at line 2 column 42"},
        // A duplicate: the repeated key.
        {R"({"windows": [], "windows": []})", "struct KespConfig: duplicate field `windows` at line 1 column 25"},
        // A syntax error: the offending character.
        {R"({"windows": [tru]})", "struct KespConfig: expected a JSON value at line 1 column 17"},
        // Columns count characters, not bytes.
        {R"({"inject": "üü", "windows": 5})",
         "struct KespConfig: invalid type: integer `5`, expected an array at line 1 column 29"},
        {shipped + "x", "struct KespConfig: trailing characters at line 30 column 1"},
    };
    for (const auto& c : cases) {
        const auto config = parse_kesp_config(c.document);
        ASSERT_FALSE(config.has_value()) << c.document;
        EXPECT_EQ(config.error(), c.error);
    }
}

// The host settings the build generates from its settings: the bridge is open to the wrapped host alone, in the main
// window, and the file functions to the Downloads folder.
TEST(HostSettingsDocument, CompiledInDocumentOpensTheBridgeToTheWrappedHostOnly) {
    auto settings = shell::parse_host_settings(shell::find_embedded(kesp_documents(), "host")->text());
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->product_name, "kespunit");
    EXPECT_EQ(settings->version, "1.0.0");
    EXPECT_FALSE(settings->csp);
    ASSERT_EQ(settings->remote_access.size(), 1u);
    EXPECT_EQ(settings->remote_access[0].host, "www.wikipedia.org");
    EXPECT_EQ(settings->remote_access[0].windows, std::vector<std::string>{"kesp"});
    EXPECT_FALSE(settings->remote_access[0].plugins);
    EXPECT_EQ(settings->fs_scope, std::vector<std::string>{"$DOWNLOAD/*"});
    EXPECT_TRUE(settings->bridge_global);
    EXPECT_FALSE(settings->updater_active);
}

}  // namespace
