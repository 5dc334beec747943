// The application menu: a menu bar with "Go to URL..." and "Close Window" when the build's menu switch is on
// (kespmenu), nothing of it when the switch is off (kesptest). Driven with real keys.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace e2e;

namespace {

const std::string origin = "http://127.0.0.1:" + std::to_string(E2E_PORT);

// The number a probe answer carries, e.g. 756 from {"ok":true,"value":756}.
int number(const std::string& json) {
    const std::string key = "\"value\":";
    const auto at = json.find(key);
    return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + key.size());
}

bool iconic(const App& app) {
    return app.window_state().find("Iconic") != std::string::npos;
}

// The colour of one window pixel as ImageMagick names it, e.g. "#FFFFFF".
std::string pixel(const App& app, int x, int y) {
    const std::string out = run({"import", "-silent", "-window", app.window(), "-crop",
                                 "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    const auto hash = out.find('#', out.find('\n'));
    return hash == std::string::npos ? out : out.substr(hash, 7);
}

// Records the keys the page has seen released, so a step can wait until its keys have arrived before it looks at
// what they did or did not do.
const char* key_recorder = R"JS((() => {
  window.releasedKeys = [];
  document.addEventListener('keyup', (e) => window.releasedKeys.push(e.key.toLowerCase()), true);
  return true;
})())JS";

bool prompt_shown(Server& server) {
    return server.eval_until(
        "getComputedStyle(document.getElementById('kespUrlModal')).display === 'block' && "
        "document.activeElement === document.getElementById('kespUrlInput')");
}

class Menu : public ::testing::Test {
  protected:
    void SetUp() override { Display::get(); }

    void start(const char* variant) {
        app.emplace(executable(variant), home);
        ASSERT_FALSE(app->wait_window().empty()) << app->output();
        ASSERT_TRUE(server.wait_page("127.0.0.1"));
        // The page scripts have run once the prompt exists.
        ASSERT_TRUE(server.eval_until("!!document.getElementById('kespUrlModal')"));
        ASSERT_EQ(server.eval(key_recorder), answer("true"));
    }

    // Sends keys and waits until the page has seen `last` released.
    void press(const std::string& keys, const std::string& last) {
        app->key(keys);
        ASSERT_TRUE(server.eval_until("window.releasedKeys.includes('" + last + "')")) << keys;
    }

    Server server{E2E_PORT};
    Home home;
    std::optional<App> app;
};

TEST_F(Menu, TheUrlPromptOpenedFromTheMenuNavigatesToWhatIsTyped) {
    ASSERT_NO_FATAL_FAILURE(start("kespmenu"));
    app->key("ctrl+shift+l");
    ASSERT_TRUE(prompt_shown(server));
    xdotool({"type", "--delay", "20", origin + "/?via=prompt"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(server.wait_request([](const Request& r) { return r.path == "/" && r.query == "via=prompt"; }));
}

// A text document is an HTML document to the web view, with a body: the page scripts run there as well.
TEST_F(Menu, GoToUrlOnAPlainTextDocumentShowsThePromptThere) {
    ASSERT_NO_FATAL_FAILURE(start("kespmenu"));
    server.eval("location.href = '/menu/plain.txt'");
    ASSERT_TRUE(wait_until([&] {
        return app->output().find("page loaded: " + origin + "/menu/plain.txt") != std::string::npos;
    })) << app->output();
    // A corner of the page, away from the prompt's own box, which the prompt's backdrop darkens.
    const Geometry g = app->geometry();
    const int x = 40, y = g.height - 40;
    ASSERT_TRUE(wait_until([&] { return pixel(*app, x, y) == "#FFFFFF"; })) << pixel(*app, x, y);

    app->key("ctrl+shift+l");
    EXPECT_TRUE(wait_until([&] { return pixel(*app, x, y) == "#999999"; })) << pixel(*app, x, y);
    EXPECT_TRUE(app->running());
}

// In an SVG document the page scripts find no body and no head, and "showUrlModal" never comes to exist.
TEST_F(Menu, GoToUrlOnADocumentWithoutThePromptChangesNothingAndFailsNothing) {
    ASSERT_NO_FATAL_FAILURE(start("kespmenu"));
    server.eval("location.href = '/menu/drawing.svg'");
    ASSERT_TRUE(server.wait_page("drawing.svg"));
    // The page scripts did run (the event script's functions exist) but built nothing.
    ASSERT_TRUE(server.eval_until("typeof isDownloadLink === 'function'"));
    EXPECT_EQ(server.eval("'showUrlModal' in window || !!document.getElementById('kespUrlModal')"), answer("false"));
    // Lets the test see the menu's script arrive; the call still fails as it would have without this.
    ASSERT_EQ(server.eval("window.looked = 0; Object.defineProperty(window, 'showUrlModal', "
                          "{ get() { window.looked++; return undefined; }, configurable: true }); true"),
              answer("true"));
    const size_t requests = server.requests().size();

    app->key("ctrl+shift+l");
    ASSERT_TRUE(server.eval_until("window.looked === 1"));
    EXPECT_TRUE(app->running());
    EXPECT_EQ(server.eval("location.pathname + ' ' + document.documentElement.childElementCount"),
              answer("\"/menu/drawing.svg 3\""));
    EXPECT_EQ(server.requests().size(), requests) << "nothing loaded";
    // The menu still works.
    app->key("ctrl+w");
    EXPECT_TRUE(wait_until([&] { return iconic(*app); })) << app->window_state();
    EXPECT_EQ(app->output().find("CRITICAL"), std::string::npos) << app->output();
}

// The same steps in a build with the switch on and one with it off.
struct SwitchCase {
    const char* variant;
    bool menu;
};

void PrintTo(const SwitchCase& c, std::ostream* out) {
    *out << c.variant;
}

class MenuSwitch : public Menu, public ::testing::WithParamInterface<SwitchCase> {
  protected:
    bool menu() const { return GetParam().menu; }
    void start() { Menu::start(GetParam().variant); }
};

INSTANTIATE_TEST_SUITE_P(Menu, MenuSwitch,
                         ::testing::Values(SwitchCase{"kespmenu", true}, SwitchCase{"kesptest", false}),
                         [](const auto& info) { return std::string(info.param.variant); });

TEST_P(MenuSwitch, TheMenuBarTakesRoomAboveThePageOnlyWithTheSwitchOn) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int window_height = app->geometry().height;
    const int page_height = number(server.eval("innerHeight"));
    if (menu()) {
        EXPECT_LT(page_height, window_height);
        EXPECT_GT(page_height, window_height - 80);
    } else {
        EXPECT_EQ(page_height, window_height);
    }
}

TEST_P(MenuSwitch, CtrlWMinimizesOnlyWithTheSwitchOnAndTheAppKeepsRunning) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(server.eval("window.marker = 7"), answer("7"));
    if (menu()) {
        app->key("ctrl+w");
        ASSERT_TRUE(wait_until([&] { return iconic(*app); })) << app->window_state();
    } else {
        ASSERT_NO_FATAL_FAILURE(press("ctrl+w", "w"));
        EXPECT_FALSE(iconic(*app)) << app->window_state();
    }
    EXPECT_TRUE(app->running());
    // The same page, not a reloaded one.
    EXPECT_EQ(server.eval("window.marker"), answer("7"));
}

TEST_P(MenuSwitch, CtrlShiftLShowsTheUrlPromptOnlyWithTheSwitchOn) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (menu()) {
        app->key("ctrl+shift+l");
        ASSERT_TRUE(prompt_shown(server));
    } else {
        ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+l", "l"));
        EXPECT_EQ(server.eval("getComputedStyle(document.getElementById('kespUrlModal')).display"), answer("\"none\""));
    }
}

TEST_P(MenuSwitch, CtrlQQuitsWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(start());
    app->key("ctrl+q");
    EXPECT_EQ(app->wait_exit(), 0) << app->output();
}

// The menu bar itself, opened with the mouse and walked with the keys. From the end the File menu reads Quit (a
// native item the app never sees), Close Window, Minimize, Toggle Full Screen, Go to URL...; separators are skipped.
enum class Outcome { Quits, Minimizes, ShowsPrompt };

struct EntryCase {
    const char* entry;
    int ups;  // presses of Up in the opened menu, where the first selects the last entry
    Outcome outcome;
};

void PrintTo(const EntryCase& c, std::ostream* out) {
    *out << c.entry;
}

class MenuEntry : public Menu, public ::testing::WithParamInterface<EntryCase> {};

INSTANTIATE_TEST_SUITE_P(Menu, MenuEntry,
                         ::testing::Values(EntryCase{"Quit", 1, Outcome::Quits},
                                           EntryCase{"CloseWindow", 2, Outcome::Minimizes},
                                           EntryCase{"GoToUrl", 5, Outcome::ShowsPrompt}),
                         [](const auto& info) { return std::string(info.param.entry); });

TEST_P(MenuEntry, ChoosingAnEntryOfTheFileMenuWithTheMouseDoesWhatItSays) {
    ASSERT_NO_FATAL_FAILURE(start("kespmenu"));
    app->click(20, 10);  // "File"
    // The opened menu is a window of its own.
    ASSERT_TRUE(wait_until([&] {
        return run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid())}).size() >
               app->window().size() + 1;
    }));
    for (int i = 0; i < GetParam().ups; ++i) xdotool({"key", "Up"});
    xdotool({"key", "Return"});
    switch (GetParam().outcome) {
        case Outcome::Quits:
            EXPECT_EQ(app->wait_exit(), 0) << app->output();
            break;
        case Outcome::Minimizes:
            EXPECT_TRUE(wait_until([&] { return iconic(*app); })) << app->window_state();
            EXPECT_TRUE(app->running());
            break;
        case Outcome::ShowsPrompt:
            EXPECT_TRUE(prompt_shown(server));
            break;
    }
}

}  // namespace
