// Wrapper configurations other than the shipped one, each built into its own variant of the app.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace e2e;

namespace {

// Every case shares this fixture's one server on E2E_PORT and one Home, while the loop below
// starts a separate App for each variant.
class ConfigVariants : public ::testing::Test {
  protected:
    void SetUp() override { Display::get(); }
    Server server{E2E_PORT};
    Home home;
};

TEST_F(ConfigVariants, EachWindowSettingTakesEffectAndInvalidOnesStopTheStart) {
    const struct {
        const char* variant;
        const char* what;
        // For a window that opens: what must hold of it.
        std::function<bool(App&, std::string&)> check;
        // For a start that stops: the message.
        const char* error;
    } cases[] = {
        {"kesplocaltype", "url_type local loads the absolute address like web",
         [&](App&, std::string&) { return server.wait_page("127.0.0.1"); }, nullptr},
        {"kespfullscreen", "fullscreen true opens in full screen",
         [](App& app, std::string& seen) {
             // The state is stored in `seen` on every poll, so a failure prints the last state
             // read rather than nothing.
             return wait_until([&] { return (seen = app.window_state()).find("FULLSCREEN") != std::string::npos; });
         },
         nullptr},
        {"kespfixed", "resizable false fixes the size for the window manager",
         [](App& app, std::string& seen) {
             // With minimum and maximum hints both at 1000 by 700, the window manager is given no
             // room to resize the window.
             seen = run({"xprop", "-id", app.window(), "WM_NORMAL_HINTS"});
             return seen.find("minimum size: 1000 by 700") != std::string::npos &&
                    seen.find("maximum size: 1000 by 700") != std::string::npos;
         },
         nullptr},
        {"kespbadtype", "a url_type other than web or local", nullptr, "url type can only be web or local"},
        {"kespnowindows", "an empty windows list", nullptr, "At least one window configuration is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        App app(executable(c.variant), home);
        // A variant with an error must exit with status 101, print its message, and leave no
        // visible window for its pid; `continue` skips the window checks.
        if (c.error) {
            EXPECT_EQ(app.wait_exit(), 101) << app.output();
            EXPECT_NE(app.output().find(c.error), std::string::npos) << app.output();
            EXPECT_TRUE(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())}).empty());
            continue;
        }
        ASSERT_FALSE(app.wait_window().empty()) << app.output();
        std::string seen;
        EXPECT_TRUE(c.check(app, seen)) << seen;
        // After the check, the app is terminated and must then exit with status 0.
        app.terminate();
        EXPECT_EQ(app.wait_exit(), 0) << app.output();
    }
}

}  // namespace
