// The page event script in the real app: shortcuts, the remembered zoom, the drag strip, the input-method fix and a
// site whose scripts use the script's names, driven with real keys and pointer input through the X server.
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

    // Presses `keys` in the window.
    void send(const std::string& keys) {
        xdotool({"windowactivate", "--sync", app->window()});
        chord(keys);
    }

    // Presses `keys` and waits until the page has received the release of `released` (as page.js writes it down)
    // and the shortcut has been decided.
    void press(const std::string& keys, const std::string& released) {
        const std::string count = value("keys.length");
        send(keys);
        ASSERT_NO_FATAL_FAILURE(await_release(count, keys, released));
    }

    // Sends raw key events ("keydown ctrl", "keyup equal", ...) in this order, then waits as press() does.
    void key_events(const std::vector<std::string>& steps, const std::string& released) {
        const std::string count = value("keys.length");
        xdotool({"windowactivate", "--sync", app->window()});
        for (const std::string& step : steps) {
            const auto space = step.find(' ');
            xdotool({step.substr(0, space), step.substr(space + 1)});
        }
        ASSERT_NO_FATAL_FAILURE(await_release(count, testing::PrintToString(steps), released));
    }

    void await_release(const std::string& count, const std::string& keys, const std::string& released) {
        ASSERT_TRUE(wait_until([&] {
            return value("keys.slice(" + count + ").includes(" + js(released) + ")") == "true";
        })) << keys
            << " did not reach the page: " << value("keys");
        // The release queues the shortcut's decision for after the page's own listeners; a timer queued now runs
        // after it.
        ASSERT_EQ(value("new Promise((done) => setTimeout(() => done(true), 0))"), "true");
    }

    // The centre of the element `id`, in window coordinates.
    std::pair<int, int> centre_of(const std::string& id) {
        return point(value("(() => { const r = document.getElementById(" + js(id) +
                           ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                           "Math.round(r.top + r.height / 2)]; })()"));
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

// Each step's zoom builds on the one before, so a step that fired where it should not shows in every later value.
TEST_F(Shortcuts, FireWhenControlWasHeldAsTheKeyWentDownHoweverTheKeysAreReleased) {
    struct Step {
        const char* what;
        std::vector<std::string> events;
        const char* released;  // as the page sees it
        const char* zoom;
    };
    const Step steps[] = {
        {"control released last", {"keydown ctrl", "keydown equal", "keyup equal", "keyup ctrl"}, "ctrl+=", "110%"},
        {"control released first", {"keydown ctrl", "keydown equal", "keyup ctrl", "keyup equal"}, "=", "120%"},
        {"control pressed after the key",
         {"keydown equal", "keydown ctrl", "keyup equal", "keyup ctrl"},
         "ctrl+=",
         "120%"},
        {"shift, for +, released before the key",
         {"keydown ctrl", "keydown shift", "keydown equal", "keyup shift", "keyup equal", "keyup ctrl"},
         "ctrl+=",
         "130%"},
        {"control released first, zooming out",
         {"keydown ctrl", "keydown minus", "keyup ctrl", "keyup minus"},
         "-",
         "120%"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_NO_FATAL_FAILURE(key_events(step.events, step.released));
        EXPECT_EQ(zoom(), both(step.zoom));
    }
}

TEST_F(Shortcuts, AKeyThePageCancelledOnKeydownOrKeyupIsLeftToThePage) {
    // A viewer zooms by itself on Ctrl+= (keydown) and resets on Ctrl+0 (keyup); Ctrl+- is left to us.
    visit(origin + "/events/viewer.html");
    press("ctrl+equal", "ctrl+=");
    press("ctrl+0", "ctrl+0");
    press("ctrl+minus", "ctrl+-");
    EXPECT_EQ(value("viewerZoom"), R"(["in","reset"])");
    EXPECT_EQ(zoom(), both("90%"));

    // An editor outdents on Ctrl+[ in its text. Its history has an entry on either side of the one in view.
    visit(origin + "/events/editor.html");
    mark_document();
    ASSERT_EQ(value("history.pushState({}, '', '?a'), history.pushState({}, '', '?b'), history.back(), true"), "true");
    ASSERT_TRUE(server.eval_until("popstates.length === 1"));
    auto [x, y] = centre_of("editor");
    app->click(x, y);
    ASSERT_TRUE(server.eval_until("document.activeElement.id === 'editor'"));
    press("ctrl+bracketleft", "ctrl+[");
    // Out of the text the keys are ours again: forward lands where the history was left.
    ASSERT_EQ(value("document.activeElement.blur(), true"), "true");
    press("ctrl+bracketright", "ctrl+]");
    ASSERT_TRUE(server.eval_until("popstates.length >= 2"));
    EXPECT_EQ(value("[popstates, edits]"), R"([["?a","?b"],["outdent"]])");
    EXPECT_TRUE(same_document());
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

// The window manager's title bar moves and resizes the window; presses in the strip's band are the page's.
class DragStrip : public EventPage {
  protected:
    void SetUp() override {
        EventPage::SetUp();
        start();
        visit(origin + "/events/page.html");
        xdotool({"windowactivate", "--sync", app->window()});
        xdotool({"mousemove", "--window", app->window(), "600", "10"});
        ASSERT_EQ(value("const r = document.getElementById('pack-top-dom').getBoundingClientRect();"
                        "[r.top, r.height, r.width === innerWidth, r.top <= 10 && 10 < r.bottom]"),
                  "[0,20,true,true]");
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

TEST_F(DragStrip, APressAndMoveInTheBandReachesThePageAndLeavesTheWindowInPlace) {
    const Geometry before = app->geometry();
    const int seen = mouse_events();
    xdotool({"mousedown", "1"});
    await_mouse(seen, 1);
    for (int step = 0; step < 10; ++step) xdotool({"mousemove_relative", "--", "15", "8"});
    xdotool({"mouseup", "1"});
    // The page has the release too: no window move took the pointer.
    await_mouse(seen, 2);
    EXPECT_EQ(value("mouse.slice(" + std::to_string(seen) + ")"), R"(["mousedown 1 1 DIV","mouseup 0 1 DIV"])");
    settle_bridge();
    EXPECT_TRUE(same_place(app->geometry(), before))
        << app->geometry().x << "," << app->geometry().y << " " << app->geometry().width;
}

TEST_F(DragStrip, ADoubleClickInTheBandIsThePagesAndLeavesFullScreenAlone) {
    const int seen = mouse_events();
    xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
    await_mouse(seen, 5);
    EXPECT_EQ(value("mouse.slice(" + std::to_string(seen) + ")"),
              R"(["mousedown 1 1 DIV","mouseup 0 1 DIV","mousedown 1 2 DIV","mouseup 0 2 DIV","dblclick 0 2 DIV"])");
    // A full-screen request made on the double click would be answered before the second of these.
    settle_bridge();
    settle_bridge();
    EXPECT_FALSE(fullscreen()) << app->window_state();
}

TEST_F(DragStrip, APressWithTwoButtonsHeldDoesNotDrag) {
    const Geometry before = app->geometry();
    const int seen = mouse_events();
    // The middle button first: a press of the primary button alone would start a drag.
    xdotool({"mousedown", "2"});
    xdotool({"mousedown", "1"});
    await_mouse(seen, 2);
    EXPECT_EQ(value("mouse.slice(" + std::to_string(seen) + ")"), R"(["mousedown 4 1 DIV","mousedown 5 1 DIV"])");
    for (int step = 0; step < 10; ++step) xdotool({"mousemove_relative", "--", "15", "8"});
    xdotool({"mouseup", "1"});
    xdotool({"mouseup", "2"});
    // The page saw both releases, so no window manager move took the pointer.
    await_mouse(seen, 4);
    settle_bridge();
    EXPECT_TRUE(same_place(app->geometry(), before));
}

// ---- A site that uses our names ----

using SiteNames = KeyPage;

// The site declares the event script's host lists and the shortcut table as its own, and gives every function of
// the script another value: its script runs, and the shortcuts, the remembered zoom and the links work as before.
TEST_F(SiteNames, ASiteScriptWithOurNamesRunsAndOurKeysZoomAndLinksStillWork) {
    visit(origin + "/events/site-names.html");
    EXPECT_EQ(value("[window.siteScriptRan, setZoom, typeof shortcuts]"), R"([true,5,"string"])");
    const std::string landing = other_origin + "/events/landing.html?from-site";
    expect_outcome([&] { click_link("{ href: " + js(landing) + ", target: '_blank' }"); }, in_browser(landing));
    expect_outcome([&] { click_link("{ href: '/events/report.pdf' }"); }, saved("report.pdf", fixture("report.pdf")));

    press("ctrl+equal", "ctrl+=");
    press("ctrl+equal", "ctrl+=");
    EXPECT_EQ(zoom(), both("120%"));
    mark_document();
    send("ctrl+r");
    ASSERT_TRUE(wait_new_document(origin + "/events/site-names.html"));
    EXPECT_EQ(zoom(), both("120%"));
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
