// Start-up, the main window, closing, quitting and the saved window geometry, in the real app.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "harness.hpp"

using namespace e2e;

namespace {

// Must match byte for byte, both in the first request's header and in navigator.userAgent.
const char* linux_agent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 Safari/537.36";

// The saved geometry lives under the app id's folder, not under the web data folder named after
// the variant.
fs::path state_file(const Home& home) {
    return home.config() / "dev.kesp.test" / "window-state.json";
}

// Each test gets a fresh Home, so the config and the web data start empty, and a server on
// E2E_PORT.
class Spine : public ::testing::Test {
  protected:
    void SetUp() override { Display::get(); }
    Server server{E2E_PORT};
    Home home;
};

TEST_F(Spine, FirstStartOpensTheConfiguredPageAtTheConfiguredSizeWithTheLinuxAgent) {
    App app(executable("kesptest"), home);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    auto request = server.wait_request([](const Request& r) { return r.path == "/"; });
    ASSERT_TRUE(request);
    EXPECT_EQ(request->headers["user-agent"], linux_agent);
    ASSERT_TRUE(server.wait_page("127.0.0.1"));

    Geometry g = app.geometry();
    // 1200 x 780 is the first-start size, and the same size comes back whenever the saved state is
    // unreadable.
    EXPECT_EQ(g.width, 1200);
    EXPECT_EQ(g.height, 780);
    EXPECT_TRUE(fs::is_directory(home.config() / "kesptest")) << "web data directory";
    EXPECT_EQ(server.eval("navigator.userAgent"), std::string(R"({"ok":true,"value":")") + linux_agent + "\"}");
}

TEST_F(Spine, CloseButtonMinimizesAndThePageIsNotReloaded) {
    App app(executable("kesptest"), home);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    ASSERT_TRUE(server.wait_page("127.0.0.1"));
    // A marker on the live page, which only survives if the page is not reloaded.
    ASSERT_EQ(server.eval("window.marker = 42"), R"({"ok":true,"value":42})");

    app.key("alt+F4");  // the window manager's close: a real close request
    ASSERT_TRUE(wait_until([&] { return app.window_state().find("Iconic") != std::string::npos; }))
        << app.window_state();
    EXPECT_TRUE(app.running());
    EXPECT_EQ(server.eval("window.marker"), R"({"ok":true,"value":42})");
    // Exactly one request for "/" shows that closing did not load the page again.
    size_t loads = 0;
    for (auto& r : server.requests()) loads += r.path == "/";
    EXPECT_EQ(loads, 1u);
}

TEST_F(Spine, QuitExitsZeroAndTheNextStartRestoresSizeAndPosition) {
    Geometry moved;
    {
        App app(executable("kesptest"), home);
        ASSERT_FALSE(app.wait_window().empty()) << app.output();
        xdotool({"windowsize", app.window(), "900", "600"});
        xdotool({"windowmove", app.window(), "150", "120"});
        ASSERT_TRUE(wait_until([&] {
            Geometry g = app.geometry();
            return g.width == 900 && g.height == 600;
        }));
        // The geometry is read back, not taken as 150,120, because the next start must match what
        // the app reports.
        moved = app.geometry();
        app.key("ctrl+q");
        EXPECT_EQ(app.wait_exit(), 0) << app.output();
    }
    ASSERT_TRUE(fs::exists(state_file(home)));
    App again(executable("kesptest"), home);
    ASSERT_FALSE(again.wait_window().empty()) << again.output();
    // The restore is allowed 5s, since the window may be sized and moved after it first appears.
    ASSERT_TRUE(wait_until(
        [&] {
            Geometry g = again.geometry();
            return g.width == moved.width && g.height == moved.height && g.x == moved.x && g.y == moved.y;
        },
        5s))
        << again.geometry().x << "," << again.geometry().y << " " << again.geometry().width << "x"
        << again.geometry().height;
}

TEST_F(Spine, TerminationSignalQuitsNormallyAndSavesTheState) {
    App app(executable("kesptest"), home);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    // Exit status 0 and a written state file show that the signal took the same path as a quit.
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
    EXPECT_TRUE(fs::exists(state_file(home)));
}

TEST_F(Spine, UnreadableGeometryFilesAreIgnoredWithAWarning) {
    // Every case must fall back to the default size with a warning; the last one is a million
    // brackets that are never closed.
    const std::pair<const char*, std::string> cases[] = {
        {"corrupt", "{\"kesp\": {\"width\": 9"},
        {"empty", ""},
        {"foreign", "[1, 2, 3]"},
        {"nonsense size", R"({"kesp": {"width": -5, "height": 0}})"},
        {"nested a million levels deep", std::string(1'000'000, '[')},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        fs::create_directories(state_file(home).parent_path());
        std::ofstream(state_file(home), std::ios::trunc) << content;
        App app(executable("kesptest"), home);
        ASSERT_FALSE(app.wait_window().empty()) << app.output();
        EXPECT_EQ(app.geometry().width, 1200);
        EXPECT_EQ(app.geometry().height, 780);
        EXPECT_NE(app.output().find("ignoring unreadable window state"), std::string::npos) << app.output();
    }
}

TEST_F(Spine, APositionOffEveryMonitorIsPulledBackOnScreen) {
    fs::create_directories(state_file(home).parent_path());
    // The window must come back inside the 1600 x 1000 screen with at least 50 pixels visible, so
    // x = 5000 has to end below 1550.
    std::ofstream(state_file(home)) << R"({"kesp": {"width": 800, "height": 500, "x": 5000, "y": -3000}})";
    App app(executable("kesptest"), home);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    Geometry g = app.geometry();
    EXPECT_EQ(g.width, 800);
    EXPECT_GE(g.x, 0);
    EXPECT_LT(g.x + 50, 1600);
    EXPECT_GE(g.y, 0);
    EXPECT_LT(g.y + 50, 1000);
}

TEST_F(Spine, AConfigurationThatFailsToParseExits101BeforeAnyWindow) {
    App app(executable("kespbroken"), home);
    // A config parse failure exits with 101, names the struct and line, leaves no window for the
    // pid and creates no web data folder.
    EXPECT_EQ(app.wait_exit(), 101);
    const std::string out = app.output();
    EXPECT_NE(out.find("Failed to parse kesp config: struct WindowConfig"), std::string::npos) << out;
    EXPECT_NE(out.find("line 7"), std::string::npos) << out;
    EXPECT_TRUE(run({"xdotool", "search", "--pid", std::to_string(app.pid())}).empty());
    EXPECT_FALSE(fs::exists(home.config() / "kespbroken"));
}

TEST_F(Spine, TheWebDataDirectoryIsCreatedOnceAndAnExistingEntryIsKept) {
    {
        App app(executable("kesptest"), home);
        ASSERT_FALSE(app.wait_window().empty()) << app.output();
        app.terminate();
        ASSERT_EQ(app.wait_exit(), 0);
    }
    const fs::path dir = home.config() / "kesptest";
    ASSERT_TRUE(fs::is_directory(dir));
    // The marker surviving the next start shows the existing directory was kept and not made
    // again.
    std::ofstream(dir / "marker") << "kept";
    {
        App app(executable("kesptest"), home);
        ASSERT_FALSE(app.wait_window().empty()) << app.output();
    }
    EXPECT_TRUE(fs::exists(dir / "marker"));

    // A file in its place is taken as it is.
    Home other;
    // A fresh Home where a plain file sits in place of the web data folder; the app still opens
    // its window and leaves the file alone.
    std::ofstream(other.config() / "kesptest") << "a file";
    App app(executable("kesptest"), other);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    EXPECT_TRUE(fs::is_regular_file(other.config() / "kesptest"));
}

TEST_F(Spine, AFreshAccountWithoutAConfigFolderStartsAndItsWebDataIsPrivate) {
    // With no config folder at all, the app has to create the whole path itself.
    fs::remove_all(home.config());
    App app(executable("kesptest"), home);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    ASSERT_TRUE(server.wait_page("127.0.0.1"));
    const fs::path dir = home.config() / "kesptest";
    ASSERT_TRUE(fs::is_directory(dir));
    struct stat status {};
    ASSERT_EQ(::stat(dir.c_str(), &status), 0);
    // Only the owner may read, write or enter the web data folder.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(Spine, ASecondLaunchPresentsTheRunningWindowInsteadOfStartingAgain) {
    App first(executable("kesptest"), home);
    ASSERT_FALSE(first.wait_window().empty()) << first.output();
    xdotool({"windowminimize", "--sync", first.window()});
    ASSERT_TRUE(wait_until([&] { return first.window_state().find("Iconic") != std::string::npos; }));

    // The second launch exits with 0 and brings the minimised first window back to Normal, while
    // the first keeps running.
    App second(executable("kesptest"), home);
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    EXPECT_TRUE(wait_until([&] { return first.window_state().find("Normal") != std::string::npos; }))
        << first.window_state();
    EXPECT_TRUE(first.running());
}

}  // namespace
