// Shared by the end-to-end tests of the page event script: the real app on the fixture pages under events/, with
// helpers to move between documents and to see where a click or a call ended up.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "harness.hpp"

namespace events {

using namespace e2e;

// 127.0.0.1 is the wrapped site; localhost is another host on the same server.
inline const std::string origin = "http://127.0.0.1:" + std::to_string(E2E_PORT);
inline const std::string other_origin = "http://localhost:" + std::to_string(E2E_PORT);

inline const std::string start_notice = "Start downloading~";
inline const std::string success_notice = "Download successful, saved to download directory~";

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline std::string fixture(const std::string& name) {
    return read_bytes(fs::path(E2E_FIXTURES) / "events" / name);
}

// File names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> strings_of(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    std::vector<std::string> out;
    if (doc.IsArray())
        for (auto& item : doc.GetArray())
            if (item.IsString()) out.push_back(item.GetString());
    return out;
}

// Where a click or call ended up.
enum class Outcome {
    InBrowser,  // handed to the default browser; the page stays
    InView,     // the view loaded the address (a page without the probe ends the steps a test can take there)
    Saved,      // the native side saved it into Downloads, with its notices; the page stays
    NotSaved,   // no native download, no notice
};

struct Expected {
    Outcome outcome;
    std::string where;  // the address (InBrowser, InView) or the saved file's name (Saved)
    std::string bytes;  // the saved file's content (Saved)
};

inline Expected in_browser(std::string url) {
    return {Outcome::InBrowser, std::move(url), ""};
}
inline Expected in_view(std::string url) {
    return {Outcome::InView, std::move(url), ""};
}
inline Expected saved(std::string name, std::string bytes) {
    return {Outcome::Saved, std::move(name), std::move(bytes)};
}
inline Expected not_saved() {
    return {Outcome::NotSaved, "", ""};
}

class EventPage : public ::testing::Test {
  protected:
    void SetUp() override { Display::get(); }

    // Presses `keys` ("ctrl+shift+r") as a person does: the modifiers go down first and up last, so that the key's
    // own release still has them. (xdotool's own chords release the modifiers first.)
    static void chord(const std::string& keys) {
        std::vector<std::string> parts;
        std::istringstream split(keys);
        for (std::string part; std::getline(split, part, '+');) parts.push_back(part);
        for (size_t i = 0; i + 1 < parts.size(); ++i) xdotool({"keydown", parts[i]});
        xdotool({"key", parts.back()});
        for (size_t i = parts.size() - 1; i-- > 0;) xdotool({"keyup", parts[i]});
    }

    // Starts the app and waits for its start page.
    void start(const std::string& variant = "kesptest", std::map<std::string, std::string> env = {}) {
        app = std::make_unique<App>(executable(variant), home, std::move(env));
        ASSERT_FALSE(app->wait_window().empty()) << app->output();
        ASSERT_TRUE(server.wait_page(origin + "/")) << app->output();
    }

    void quit() {
        app->key("ctrl+q");
        ASSERT_EQ(app->wait_exit(), 0) << app->output();
        app.reset();
    }

    // The value of an expression in the current page as JSON, or "error: ..." when it threw or did not answer.
    std::string value(const std::string& expression, std::chrono::milliseconds timeout = 10s) {
        const std::string got = server.eval(expression, timeout);
        rapidjson::Document doc;
        doc.Parse(got.c_str());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("ok") || !doc["ok"].IsBool() ||
            !doc["ok"].GetBool() || !doc.HasMember("value"))
            return "error: " + got;
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc["value"].Accept(writer);
        return buffer.GetString();
    }

    // Marks the document in view, so that a later document at the same address is told apart from it.
    void mark_document() { ASSERT_EQ(value("window.generation = 'old'"), "\"old\""); }
    bool same_document() { return value("window.generation") == "\"old\""; }

    // Waits for a document other than the marked one, at an address that contains `url_part`, to be in view.
    ::testing::AssertionResult wait_new_document(const std::string& url_part, std::chrono::milliseconds timeout = 20s) {
        const bool found = wait_until(
            [&] {
                return server.wait_page(url_part, 1s) &&
                       value("window.generation === undefined && document.readyState !== 'loading'", 1s) == "true";
            },
            timeout);
        if (!found) return ::testing::AssertionFailure() << "no new document at " << url_part;
        return ::testing::AssertionSuccess();
    }

    // Navigates the view to `url` and waits for the new document there.
    void visit(const std::string& url) {
        mark_document();
        ASSERT_EQ(value("setTimeout(() => { location.href = " + js(url) + "; }, 0), true"), "true");
        ASSERT_TRUE(wait_new_document(url));
    }

    std::vector<std::string> toasts() { return strings_of(value("window.toasts")); }

    std::pair<int, int> point(const std::string& json) {
        rapidjson::Document doc;
        doc.Parse(json.c_str());
        if (doc.HasParseError() || !doc.IsArray() || doc.Size() != 2) {
            ADD_FAILURE() << "not a point: " << json;
            return {0, 0};
        }
        return {doc[0].GetInt(), doc[1].GetInt()};
    }

    // Puts a link with these attributes (a JSON object) into the page and clicks it, with Control held when asked.
    void click_link(const std::string& attributes, bool control = false) {
        auto [x, y] = point(value("placeLink(" + attributes + ")"));
        if (control) xdotool({"keydown", "ctrl"});
        app->click(x, y);
        if (control) xdotool({"keyup", "ctrl"});
    }

    // Runs `act` in the document in view and checks where it ended up. Downloads must be empty before.
    void expect_outcome(const std::function<void()>& act, const Expected& expected) {
        mark_document();
        const size_t opened_before = home.opened_urls().size();
        const size_t toasts_before = toasts().size();
        act();
        switch (expected.outcome) {
            case Outcome::InBrowser: {
                EXPECT_TRUE(wait_until([&] {
                    const auto opened = home.opened_urls();
                    return std::find(opened.begin() + static_cast<long>(opened_before), opened.end(), expected.where) !=
                           opened.end();
                })) << "not opened in the browser: "
                    << expected.where;
                EXPECT_TRUE(same_document()) << "the page did not stay";
                break;
            }
            case Outcome::InView:
                EXPECT_TRUE(wait_until([&] {
                    return app->output().find("page loaded: " + expected.where + "\n") != std::string::npos;
                })) << "the view did not load "
                    << expected.where;
                EXPECT_EQ(home.opened_urls().size(), opened_before);
                // Later steps talk to the page there, when it is one of the fixture pages with the probe.
                server.wait_page(expected.where, 2s);
                break;
            case Outcome::Saved: {
                const fs::path file = home.downloads() / expected.where;
                EXPECT_TRUE(wait_until([&] {
                    const auto shown = toasts();
                    return read_bytes(file) == expected.bytes && shown.size() >= toasts_before + 2 &&
                           shown.back() == success_notice;
                })) << "not saved as "
                    << expected.where << "; Downloads holds " << testing::PrintToString(names_in(home.downloads()));
                EXPECT_EQ(names_in(home.downloads()), std::vector<std::string>{expected.where});
                const auto shown = toasts();
                EXPECT_TRUE(shown.size() > toasts_before && shown[toasts_before] == start_notice)
                    << testing::PrintToString(shown);
                EXPECT_TRUE(same_document()) << "the page did not stay";
                break;
            }
            case Outcome::NotSaved: {
                // A download of the test's own, through the same bridge, after the act: once it has finished and
                // shown its notices, a download started by the act would have shown its own.
                ASSERT_EQ(value("__HOST__.invoke('download_file', { params: { url: location.origin + "
                                "'/events/report.pdf', filename: 'after.pdf' } }).then(() => true)"),
                          "true");
                EXPECT_TRUE(wait_until([&] { return toasts().size() >= toasts_before + 2; }));
                EXPECT_EQ(names_in(home.downloads()), std::vector<std::string>{"after.pdf"});
                EXPECT_EQ(toasts().size(), toasts_before + 2) << testing::PrintToString(toasts());
                EXPECT_TRUE(same_document()) << "the page did not stay";
                EXPECT_EQ(home.opened_urls().size(), opened_before);
                break;
            }
        }
        std::error_code ec;
        for (const auto& name : names_in(home.downloads())) fs::remove(home.downloads() / name, ec);
    }

    Server server{E2E_PORT};
    Home home;
    std::unique_ptr<App> app;
};

}  // namespace events
