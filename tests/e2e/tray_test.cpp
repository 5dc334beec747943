// The status-area icon, driven over the session bus the way a desktop's tray host drives it: the menu that Ayatana
// AppIndicator exports through dbusmenu, its layout read with GetLayout and its items clicked with Event.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.hpp"

using namespace e2e;

namespace {

const std::string tray_id = "dev.kesp.traytest";
const std::string item_path = "/org/ayatana/NotificationItem/kesptray";
const std::string menu_path = item_path + "/Menu";

std::string gdbus_call(const std::string& dest, const std::string& path, const std::string& method,
                       const std::vector<std::string>& args, int* status = nullptr) {
    // "--" ends the options: the arguments may start with a minus ("-1").
    std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", dest,
                                  "--object-path", path,   "--method",  method,   "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, status);
}

// The menu's items as (label, id) in menu order, read from a GetLayout answer such as
// (uint32 4, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Show'>, ...}, @av [])>, ...]))
std::vector<std::pair<std::string, int>> menu_items(const std::string& layout) {
    std::vector<std::pair<std::string, int>> items;
    static const std::regex item(R"(\((\d+), \{([^{}]*)\})");
    static const std::regex label(R"('label': <'([^']*)'>)");
    for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it) {
        const std::string properties = (*it)[2];
        std::smatch found;
        if (std::regex_search(properties, found, label)) items.emplace_back(found[1], std::stoi((*it)[1]));
    }
    return items;
}

std::string map_state(const App& app) {
    return run({"xwininfo", "-id", app.window()});
}

bool viewable(const App& app) {
    return map_state(app).find("Map State: IsViewable") != std::string::npos;
}

bool iconic(const App& app) {
    return app.window_state().find("Iconic") != std::string::npos;
}

class Tray : public ::testing::Test {
  protected:
    void SetUp() override { Display::get(); }

    // Starts the tray variant and waits for its window, its page and its exported menu.
    void start() {
        app.emplace(executable("kesptray"), *home);
        ASSERT_FALSE(app->wait_window().empty()) << app->output();
        ASSERT_TRUE(server.wait_page("127.0.0.1"));
        std::string layout;
        ASSERT_TRUE(wait_until([&] {
            layout = gdbus_call(tray_id, menu_path, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
            items = menu_items(layout);
            return items.size() >= 3;
        })) << layout
            << app->output();
    }

    void click(const std::string& label) {
        auto item = std::find_if(items.begin(), items.end(), [&](const auto& entry) { return entry.first == label; });
        ASSERT_NE(item, items.end()) << label;
        int status = -1;
        const std::string answer = gdbus_call(tray_id, menu_path, "com.canonical.dbusmenu.Event",
                                              {std::to_string(item->second), "clicked", "<int32 0>", "0"}, &status);
        ASSERT_EQ(status, 0) << answer;
    }

    Server server{E2E_PORT};
    std::optional<Home> home{std::in_place};
    std::optional<App> app;
    std::vector<std::pair<std::string, int>> items;
};

TEST_F(Tray, TheMenuIsExportedWithShowHideAndQuitInThatOrder) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::string> labels;
    for (const auto& item : items) labels.push_back(item.first);
    EXPECT_EQ(labels, (std::vector<std::string>{"Show", "Hide", "Quit"}));
    // The item itself is exported next to its menu and names it.
    const std::string menu_property =
        gdbus_call(tray_id, item_path, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", "Menu"});
    EXPECT_NE(menu_property.find(menu_path), std::string::npos) << menu_property;
}

TEST_F(Tray, HideHidesTheWindowAndShowBringsItBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(click("Hide"));
    ASSERT_TRUE(wait_until([&] { return !viewable(*app); })) << map_state(*app);
    EXPECT_TRUE(app->running());
    // Hidden, not closed: the page lives on.
    EXPECT_EQ(server.eval("1 + 1"), R"({"ok":true,"value":2})");

    ASSERT_NO_FATAL_FAILURE(click("Show"));
    EXPECT_TRUE(wait_until([&] { return viewable(*app); })) << map_state(*app);
}

TEST_F(Tray, ShowUnminimizesTheWindow) {
    ASSERT_NO_FATAL_FAILURE(start());
    xdotool({"windowminimize", "--sync", app->window()});
    ASSERT_TRUE(wait_until([&] { return iconic(*app); })) << app->window_state();

    ASSERT_NO_FATAL_FAILURE(click("Show"));
    EXPECT_TRUE(wait_until([&] { return !iconic(*app) && viewable(*app); })) << app->window_state() << map_state(*app);
}

// Quitting from the tray is a normal end whatever the window looks like, and the next start shows the window.
TEST_F(Tray, QuitExitsZeroSavesTheWindowStateAndTheNextStartShowsTheWindow) {
    enum class Before { Shown, Hidden, Minimized };
    const std::pair<const char*, Before> cases[] = {
        {"shown", Before::Shown}, {"hidden", Before::Hidden}, {"minimized", Before::Minimized}};
    for (auto [name, before] : cases) {
        SCOPED_TRACE(name);
        home.emplace();
        ASSERT_NO_FATAL_FAILURE(start());
        if (before == Before::Hidden) {
            ASSERT_NO_FATAL_FAILURE(click("Hide"));
            ASSERT_TRUE(wait_until([&] { return !viewable(*app); })) << map_state(*app);
        } else if (before == Before::Minimized) {
            xdotool({"windowminimize", "--sync", app->window()});
            ASSERT_TRUE(wait_until([&] { return iconic(*app); })) << app->window_state();
        }
        const fs::path state = home->config() / tray_id / "window-state.json";
        ASSERT_FALSE(fs::exists(state));
        ASSERT_NO_FATAL_FAILURE(click("Quit"));
        EXPECT_EQ(app->wait_exit(), 0) << app->output();
        ASSERT_TRUE(fs::exists(state));
        std::ifstream in(state);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("\"kesp\""), std::string::npos) << text.str();
        EXPECT_NE(text.str().find("\"width\": 1200"), std::string::npos) << text.str();

        App again(executable("kesptray"), *home);
        EXPECT_FALSE(again.wait_window().empty()) << again.output();
        EXPECT_TRUE(viewable(again));
    }
}

TEST_F(Tray, WithTheTrayOffNoNotificationItemIsExported) {
    App plain(executable("kesptest"), *home);
    ASSERT_FALSE(plain.wait_window().empty()) << plain.output();
    ASSERT_TRUE(server.wait_page("127.0.0.1"));
    // The app is on the bus under its ID, so an absent object is a real absence.
    int status = -1;
    const std::string root = run({"gdbus", "introspect", "--session", "--dest", "dev.kesp.test", "--object-path", "/",
                                  "--recurse", "--only-properties"},
                                 &status);
    ASSERT_EQ(status, 0) << root;
    EXPECT_EQ(root.find("/org/ayatana"), std::string::npos) << root;
    EXPECT_EQ(root.find("StatusNotifierItem"), std::string::npos) << root;
    gdbus_call("dev.kesp.test", "/org/ayatana/NotificationItem/kesptest/Menu", "com.canonical.dbusmenu.GetLayout",
               {"0", "-1", "[]"}, &status);
    EXPECT_NE(status, 0);
}

}  // namespace
