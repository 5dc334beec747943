// The page event script in the real app: shortcuts, the remembered zoom, the drag strip and the input-method fix,
// driven with real keys and pointer input through the X server.
#include "events.hpp"

using namespace events;

namespace {

class KeyPage : public EventPage {
  protected:
    void SetUp() override {
        EventPage::SetUp();
        start();
        visit(origin + "/events/page.html");
    }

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

    // Presses `keys` in the window.
    void send(const std::string& keys) {
        xdotool({"windowactivate", "--sync", app->window()});
        chord(keys);
    }

    // Presses `keys` and waits until the page has received the release of `released` (as page.js writes it down);
    // the shortcut listener runs in that same dispatch.
    void press(const std::string& keys, const std::string& released) {
        const std::string count = value("keys.length");
        send(keys);
        ASSERT_TRUE(wait_until([&] {
            return value("keys.slice(" + count + ").includes(" + js(released) + ")") == "true";
        })) << keys
            << " did not reach the page: " << value("keys");
    }

    std::string zoom() {
        return value("[document.documentElement.style.zoom, localStorage.getItem('htmlZoom')].join(' | ')");
    }
    // The zoom on the root element and the stored one.
    static std::string both(const std::string& zoom) { return js(zoom + " | " + zoom); }

    size_t loads_of(const std::string& path) {
        size_t loads = 0;
        for (const Request& r : server.requests()) loads += r.path == path;
        return loads;
    }
};

// ---- Shortcuts ----

using Shortcuts = KeyPage;

TEST_F(Shortcuts, ControlRReloadsUnderTheLinuxAgent) {
    ASSERT_EQ(value("/linux/i.test(navigator.userAgent) && !/mac os x|macintosh/i.test(navigator.userAgent)"), "true");
    mark_document();
    send("ctrl+r");
    EXPECT_TRUE(wait_new_document(origin + "/events/page.html"));
}

TEST_F(Shortcuts, KeysOutsideTheTableOrWithoutControlDoNothing) {
    struct Case {
        const char* keys;
        const char* released;  // as the page sees it
    };
    const Case cases[] = {
        {"ctrl+shift+r", "ctrl+R"},  // keys are compared exactly
        {"r", "r"},
        {"ctrl+s", "ctrl+s"},
    };
    mark_document();
    const size_t loads = loads_of("/events/page.html");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        press(c.keys, c.released);
    }
    // A shortcut after them still acts on the same document.
    press("ctrl+equal", "ctrl+=");
    EXPECT_EQ(zoom(), both("110%"));
    EXPECT_TRUE(same_document());
    EXPECT_EQ(loads_of("/events/page.html"), loads);
}

TEST_F(Shortcuts, ControlArrowDownAndUpScrollToTheBottomAndTheTop) {
    const std::string bottom = value("document.documentElement.scrollHeight - innerHeight");
    ASSERT_GT(std::atoi(bottom.c_str()), 1000);
    press("ctrl+Down", "ctrl+ArrowDown");
    EXPECT_TRUE(server.eval_until("scrollY === " + bottom, 5s)) << value("scrollY");
    press("ctrl+Up", "ctrl+ArrowUp");
    EXPECT_TRUE(server.eval_until("scrollY === 0", 5s)) << value("scrollY");
}

TEST_F(Shortcuts, ControlBracketsGoBackAndForward) {
    visit(origin + "/events/page.html?first");
    visit(origin + "/events/page.html?second");
    mark_document();
    send("ctrl+bracketleft");
    ASSERT_TRUE(wait_new_document(origin + "/events/page.html?first"));
    mark_document();
    send("ctrl+bracketright");
    ASSERT_TRUE(wait_new_document(origin + "/events/page.html?second"));
}

// ---- Zoom ----

using Zoom = KeyPage;

TEST_F(Zoom, StepsOfTenStopAt200And30AndControl0StoresTheDefault) {
    struct Step {
        const char* keys;
        const char* released;
        int times;
        const char* zoom;
    };
    const Step steps[] = {
        {"ctrl+equal", "ctrl+=", 1, "110%"},  {"ctrl+shift+equal", "ctrl++", 1, "120%"},
        {"ctrl+minus", "ctrl+-", 1, "110%"},  {"ctrl+0", "ctrl+0", 1, "100%"},
        {"ctrl+equal", "ctrl+=", 11, "200%"}, {"ctrl+minus", "ctrl+-", 18, "30%"},
        {"ctrl+0", "ctrl+0", 1, "100%"},
    };
    EXPECT_EQ(zoom(), R"(" | ")");  // nothing applied, nothing stored
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.keys) + " x" + std::to_string(step.times));
        for (int i = 0; i < step.times; ++i) press(step.keys, step.released);
        EXPECT_EQ(zoom(), both(step.zoom));
    }
}

TEST_F(Zoom, TheZoomSurvivesAReloadAndARestart) {
    press("ctrl+equal", "ctrl+=");
    press("ctrl+equal", "ctrl+=");
    ASSERT_EQ(zoom(), both("120%"));

    mark_document();
    send("ctrl+r");
    ASSERT_TRUE(wait_new_document(origin + "/events/page.html"));
    EXPECT_EQ(zoom(), both("120%"));

    quit();
    start();  // its start page is on the same site
    ASSERT_TRUE(wait_new_document(origin + "/"));
    EXPECT_EQ(zoom(), both("120%"));
}

TEST_F(Zoom, AnotherHostKeepsItsOwnZoom) {
    press("ctrl+equal", "ctrl+=");
    press("ctrl+equal", "ctrl+=");
    press("ctrl+equal", "ctrl+=");
    ASSERT_EQ(zoom(), both("130%"));

    visit(other_origin + "/events/page.html");
    EXPECT_EQ(zoom(), R"(" | ")");
    press("ctrl+minus", "ctrl+-");
    EXPECT_EQ(zoom(), both("90%"));

    visit(origin + "/events/page.html?again");
    EXPECT_EQ(zoom(), both("130%"));
    visit(other_origin + "/events/page.html?again");
    EXPECT_EQ(zoom(), both("90%"));
}

TEST_F(Zoom, AStoredValueWithoutANumberGivesNaNUntilControl0RepairsIt) {
    ASSERT_EQ(value("localStorage.setItem('htmlZoom', 'large'), true"), "true");
    struct Step {
        const char* keys;
        const char* released;
        const char* state;     // on the root element | stored
        const char* rendered;  // the zoom in effect
    };
    const Step steps[] = {
        {"ctrl+equal", "ctrl+=", " | NaN%", "1"},  // not a zoom: nothing changes on screen
        {"ctrl+minus", "ctrl+-", " | NaN%", "1"},
        {"ctrl+0", "ctrl+0", "100% | 100%", "1"},
        {"ctrl+equal", "ctrl+=", "110% | 110%", "1.1"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.keys);
        press(step.keys, step.released);
        EXPECT_EQ(zoom(), js(step.state));
        EXPECT_EQ(value("getComputedStyle(document.documentElement).zoom"), js(step.rendered));
    }
}

// ---- Drag strip ----

class DragStrip : public EventPage {
  protected:
    void SetUp() override {
        EventPage::SetUp();
        start();
        visit(origin + "/events/page.html");
        xdotool({"windowactivate", "--sync", app->window()});
        xdotool({"mousemove", "--window", app->window(), "600", "10"});
        ASSERT_EQ(value("document.elementFromPoint(600, 10).id"), "\"pack-top-dom\"");
    }

    int mouse_events() { return std::atoi(value("mouse.length").c_str()); }
    // Waits until the page has received `count` more mouse events than `before`.
    void await_mouse(int before, int count) {
        ASSERT_TRUE(wait_until([&] { return mouse_events() >= before + count; })) << value("mouse");
    }
    // Every bridge call the page made so far has been handled once a later one is answered: they run in order.
    void settle_bridge() { ASSERT_EQ(value("__HOST__.currentWindow.isFullscreen().then(() => true)"), "true"); }
    bool fullscreen() { return app->window_state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }
    static bool same_place(const Geometry& a, const Geometry& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    }
};

TEST_F(DragStrip, APressAndMoveOnTheStripMovesTheWindow) {
    const Geometry before = app->geometry();
    const int seen = mouse_events();
    xdotool({"mousedown", "1"});
    await_mouse(seen, 1);
    for (int step = 0; step < 10; ++step) xdotool({"mousemove_relative", "--", "15", "8"});
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(wait_until([&] {
        const Geometry g = app->geometry();
        return g.x == before.x + 150 && g.y == before.y + 80;
    })) << app->geometry().x
        << "," << app->geometry().y;

    // The page missed the release, which the window manager took, and still takes the next click as a click.
    auto [x, y] = point(value("placeLink({ href: '/events/landing.html?after-drag' })"));
    mark_document();
    app->click(x, y);
    EXPECT_TRUE(wait_new_document(origin + "/events/landing.html?after-drag"));
}

TEST_F(DragStrip, ADoubleClickTogglesFullScreenWithoutADragOnItsSecondPress) {
    const Geometry before = app->geometry();
    const int seen = mouse_events();
    // A user's first press lasts until its drag has begun; the window manager then has the pointer until the release.
    xdotool({"mousedown", "1"});
    await_mouse(seen, 1);
    settle_bridge();
    xdotool({"mouseup", "1"});
    // The second press is held and moved along the strip: a drag started by it would carry the window along.
    xdotool({"mousedown", "1"});
    for (int step = 0; step < 10; ++step) xdotool({"mousemove_relative", "--", "15", "0"});
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(wait_until([&] { return fullscreen(); })) << app->window_state() << value("mouse");
    EXPECT_EQ(value("mouse.slice(" + std::to_string(seen) + ")"),
              R"(["mousedown 1 1","mousedown 1 2","mouseup 0 2","dblclick 0 2"])");
    EXPECT_EQ(app->geometry().width, 1600);
    EXPECT_EQ(app->geometry().height, 1000);

    // Far from the last press, so that these clicks do not continue its click count.
    xdotool({"mousemove", "--window", app->window(), "300", "10"});
    xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
    ASSERT_TRUE(wait_until([&] { return !fullscreen(); })) << app->window_state() << value("mouse");
    EXPECT_TRUE(wait_until([&] { return same_place(app->geometry(), before); }))
        << app->geometry().x << "," << app->geometry().y << " " << app->geometry().width;
}

TEST_F(DragStrip, APressWithTwoButtonsHeldDoesNotDrag) {
    const Geometry before = app->geometry();
    const int seen = mouse_events();
    // The middle button first: a press of the primary button alone would start a drag.
    xdotool({"mousedown", "2"});
    xdotool({"mousedown", "1"});
    await_mouse(seen, 2);
    EXPECT_EQ(value("mouse.slice(" + std::to_string(seen) + ")"), R"(["mousedown 4 1","mousedown 5 1"])");
    for (int step = 0; step < 10; ++step) xdotool({"mousemove_relative", "--", "15", "8"});
    xdotool({"mouseup", "1"});
    xdotool({"mouseup", "2"});
    // The page saw both releases, so no window manager move took the pointer.
    await_mouse(seen, 4);
    settle_bridge();
    EXPECT_TRUE(same_place(app->geometry(), before));
}

// ---- Input methods ----

using InputMethod = KeyPage;

TEST_F(InputMethod, AComposingKeydownNeverReachesThePageSoOnlyALaterEnterSubmitsThePrompt) {
    ASSERT_EQ(value("showUrlModal(), document.activeElement.id"), "\"kespUrlInput\"");
    xdotool({"type", "--delay", "20", "landing.html?ime-"});
    ASSERT_TRUE(server.eval_until("document.getElementById('kespUrlInput').value === 'landing.html?ime-'"));

    // The X server cannot make a keydown of keyCode 229 without a running input method, so this one is made by
    // script; it is what the web view sends while a composition takes the key.
    EXPECT_EQ(value(R"JS((() => {
      const field = document.getElementById('kespUrlInput');
      const seen = [];
      window.addEventListener('keydown', () => seen.push('window, capture'), { capture: true, once: true });
      field.addEventListener('keydown', () => seen.push('field'), { once: true });
      document.addEventListener('keydown', () => seen.push('document, bubbling'), { once: true });
      const composing = new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, bubbles: true, cancelable: true });
      field.dispatchEvent(composing);
      return [composing.keyCode, composing.defaultPrevented, seen];
    })())JS"),
              R"([229,false,["window, capture"]])");

    mark_document();
    xdotool({"type", "--delay", "20", "done"});
    app->key("Return");
    ASSERT_TRUE(wait_new_document(origin + "/events/landing.html?ime-done"));
    for (const Request& r : server.requests())
        EXPECT_FALSE(r.path == "/events/landing.html" && !r.query.starts_with("ime-done")) << r.query;
}

}  // namespace
