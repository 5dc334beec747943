// What the desktop shows of the app: the window's title and icon, and the tray's icon, as a window manager, a task
// switcher and a tray host read them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>

#include "harness.hpp"

using namespace e2e;

namespace {

// The colour of every pixel of tests/e2e/icon.png (96 x 64), the icon of the kespname variant, as ARGB.
constexpr std::uint32_t icon_argb = 0xff2a7ab0;

std::string window_title(const App& app) {
    // In a UTF-8 locale xprop prints the title as it is, not as escaped bytes.
    const std::string out = run({"env", "LC_ALL=C.UTF-8", "xprop", "-id", app.window(), "-notype", "_NET_WM_NAME"});
    const auto first = out.find('"'), last = out.rfind('"');
    if (first == std::string::npos || last == first) return "(no _NET_WM_NAME: " + out + ")";
    return out.substr(first + 1, last - first - 1);
}

struct Icon {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> argb;
};

// The images of _NET_WM_ICON: width, height and width * height ARGB pixels, one after the other.
std::vector<Icon> window_icons(const App& app) {
    std::string out = run({"xprop", "-id", app.window(), "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
    std::vector<Icon> icons;
    const auto eq = out.find('=');
    if (eq == std::string::npos) return icons;
    for (char& c : out) c = c == ',' ? ' ' : c;
    std::istringstream numbers(out.substr(eq + 1));
    Icon icon;
    while (numbers >> icon.width >> icon.height) {
        icon.argb.resize(size_t(icon.width) * icon.height);
        for (auto& pixel : icon.argb) numbers >> pixel;
        if (!numbers) break;
        icons.push_back(std::move(icon));
        icon = {};
    }
    return icons;
}

class Identity : public ::testing::Test {
  protected:
    void SetUp() override { Display::get(); }
    Home home;
};

TEST_F(Identity, TheWindowTitleFollowsThePageTitleAndFallsBackToTheDisplayName) {
    struct Case {
        const char* variant;
        const char* fallback;
    };
    // kesptest sets no display name: it is the product name capitalised.
    for (auto [variant, fallback] : {Case{"kespname", "Fixture Pages"}, Case{"kesptest", "Kesptest"}}) {
        SCOPED_TRACE(variant);
        Server server{E2E_PORT};  // knows only this app's pages
        App app(executable(variant), home);
        ASSERT_FALSE(app.wait_window().empty()) << app.output();
        ASSERT_TRUE(server.wait_page("127.0.0.1"));
        EXPECT_TRUE(wait_until([&] { return window_title(app) == "fixture"; })) << window_title(app);

        // A site that counts unread mail in its title.
        server.eval("document.title = 'Inbox (3) \u2014 Mail'");
        EXPECT_TRUE(wait_until([&] { return window_title(app) == "Inbox (3) \u2014 Mail"; })) << window_title(app);
        server.eval("document.title = ''");
        EXPECT_TRUE(wait_until([&] { return window_title(app) == fallback; })) << window_title(app);
        server.eval("document.title = 'back'");
        EXPECT_TRUE(wait_until([&] { return window_title(app) == "back"; })) << window_title(app);
    }
}

TEST_F(Identity, TheWindowIconIsTheAppIconInSeveralSizes) {
    Server server{E2E_PORT};
    App app(executable("kespname"), home);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    std::vector<Icon> icons;
    ASSERT_TRUE(wait_until([&] { return !(icons = window_icons(app)).empty(); })) << app.output();

    std::vector<std::uint32_t> widths;
    for (const Icon& icon : icons) {
        SCOPED_TRACE(std::to_string(icon.width) + "x" + std::to_string(icon.height));
        widths.push_back(icon.width);
        // Scaled whole: the 3:2 image keeps its shape and its one colour.
        EXPECT_EQ(icon.height, static_cast<std::uint32_t>(std::lround(icon.width * 2.0 / 3)));
        for (std::uint32_t pixel : icon.argb) {
            ASSERT_EQ(pixel, icon_argb) << std::hex << pixel;
        }
    }
    EXPECT_EQ(widths, (std::vector<std::uint32_t>{16, 24, 32, 48, 64})) << "sizes up to the image's own";
}

TEST_F(Identity, TheTrayShowsTheAppIconAndTheDisplayName) {
    Server server{E2E_PORT};
    App app(executable("kespname"), home);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    const std::string item = "/org/ayatana/NotificationItem/kespname";
    auto property = [&](const std::string& name) {
        std::string out = run({"gdbus", "call", "--session", "--dest", "dev.kesp.nametest", "--object-path", item,
                               "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name});
        // (<'text'>,)
        const auto first = out.find('\''), last = out.rfind('\'');
        return first == std::string::npos || last == first ? std::string() : out.substr(first + 1, last - first - 1);
    };
    std::string theme_path;
    ASSERT_TRUE(wait_until([&] { return !(theme_path = property("IconThemePath")).empty(); })) << app.output();
    EXPECT_EQ(property("Title"), "Fixture Pages");

    const std::string file = theme_path + "/" + property("IconName") + ".png";
    EXPECT_EQ(run({"convert", file, "-format", "%w %h %[hex:p{0,0}] %[hex:p{95,63}]", "info:"}),
              "96 64 2A7AB0FF 2A7AB0FF");
}

}  // namespace
