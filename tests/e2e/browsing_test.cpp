// Browser keys, the find bar, the loading bar, full screen and the context menu in the real app, driven with real
// keys and pointer input through the X server.
#include <condition_variable>
#include <mutex>

#include "events.hpp"

using namespace events;

namespace {

// page.html is the page each Browsing test starts on, and target.html is where its link points;
// both sit under the test server's origin.
const std::string page = origin + "/view/page.html";
const std::string target = origin + "/view/target.html";

// Before each test the app is started on page.html. The helpers read the page's key log, the app's
// printed output and the server's request list, and callers poll them through wait_until, because
// input sent through the X server lands asynchronously.
class Browsing : public EventPage {
  protected:
    void SetUp() override {
        EventPage::SetUp();
        // start() runs after EventPage::SetUp and before visit(page). Loading registers its slow
        // route before calling this SetUp, so the route already exists when the app starts.
        start();
        visit(page);
    }

    // Presses `keys` in the window, modifiers down first and up last, as a person does.
    void send(const std::string& keys) {
        // The window is activated with --sync before the chord, so the keys reach the app window
        // and not whichever window last had focus.
        xdotool({"windowactivate", "--sync", app->window()});
        chord(keys);
    }

    // Waits until the page has seen `entry` ("down ctrl+f", "up F5") since `from` entries.
    ::testing::AssertionResult page_saw(const std::string& entry, const std::string& from = "0") {
        // `from` is pasted into the script as a number, so slice(from) skips entries logged before
        // the action. The entry goes through js() so it becomes a string literal. With from "5",
        // only keys[5] onward are searched.
        if (wait_until([&] { return value("keys.slice(" + from + ").includes(" + js(entry) + ")") == "true"; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the page did not see " << entry << ": " << value("keys");
    }

    // Counts non-overlapping occurrences of `line` in everything the app has printed so far. Each
    // search resumes after the previous match, so "aa" in "aaaa" counts 2.
    size_t log_count(const std::string& line) {
        const std::string output = app->output();
        size_t n = 0;
        for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + line.size())) ++n;
        return n;
    }

    ::testing::AssertionResult wait_log(const std::string& line, size_t times = 1) {
        // Passes once the line has appeared at least `times` times. To catch a new occurrence, a
        // caller reads the current count first and then waits for count + 1.
        if (wait_until([&] { return log_count(line) >= times; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not in the log " << times << " times: " << line << "\n"
                                             << app->output();
    }

    size_t loads_of(const std::string& path) {
        size_t loads = 0;
        // The bool comparison adds 0 or 1, so this counts the recorded requests whose path equals
        // `path` exactly.
        for (const Request& r : server.requests()) loads += r.path == path;
        return loads;
    }

    // Full screen is read from the window manager's state for the window, not from the page, so it
    // reflects full screen however it was entered.
    bool fullscreen() { return app->window_state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }
};

// ---- keys ----

TEST_F(Browsing, FindBarCountsStepsWithEnterAndShiftEnterAndEscapeGivesTheKeysBack) {
    send("ctrl+f");
    ASSERT_TRUE(wait_log("find bar opened"));
    // The 50 ms delay between letters lets the find bar react to each keystroke before the match
    // count is checked.
    xdotool({"type", "--delay", "50", "apple"});
    ASSERT_TRUE(wait_log("find bar: 3 matches"));
    EXPECT_TRUE(wait_until([&] { return value("selected()") == "0"; })) << value("selected()");
    // Each pair is a key and the selected() index expected after it. With 3 matches, Return walks
    // 0 to 1 to 2 and wraps to 0. Shift+Return then steps back, wrapping from 0 to 2 and then
    // going to 1.
    const std::pair<const char*, const char*> steps[] = {
        {"Return", "1"}, {"Return", "2"}, {"Return", "0"}, {"shift+Return", "2"}, {"shift+Return", "1"}};
    for (auto [keys, word] : steps) {
        SCOPED_TRACE(keys);
        send(keys);
        EXPECT_TRUE(wait_until([&] { return value("selected()") == word; })) << value("selected()");
    }
    // Appending "x" makes the query "applex", which matches nothing.
    xdotool({"type", "--delay", "50", "x"});
    ASSERT_TRUE(wait_log("find bar: No matches"));

    // The key log length before Escape becomes the starting point for page_saw. Only keys pressed
    // after the bar closes count, so "down z" shows the keyboard went back to the page.
    const std::string seen = value("keys.length");
    send("Escape");
    ASSERT_TRUE(wait_log("find bar closed"));
    send("z");
    EXPECT_TRUE(page_saw("down z", seen));
}

TEST_F(Browsing, ReloadBackForwardAndTheUrlPromptFromTheKeyboard) {
    send("ctrl+l");
    // value returns JSON text, so the expected string carries its own quotes. The modal must be
    // shown and its input must be focused.
    EXPECT_TRUE(wait_until([&] {
        return value("document.getElementById('kespUrlModal').style.display + ' ' + document.activeElement.id") ==
               "\"block kespUrlInput\"";
    }));
    send("Escape");
    ASSERT_TRUE(
        wait_until([&] { return value("document.getElementById('kespUrlModal').style.display") == "\"none\""; }));

    // F5 and Ctrl+R reload once each, even though the page scripts also listen for Ctrl+R.
    for (const char* keys : {"F5", "ctrl+r"}) {
        SCOPED_TRACE(keys);
        // Reloads are counted at the server rather than in the page, so a second load triggered by
        // the page's own Ctrl+R listener would show up as loads + 2.
        const size_t loads = loads_of("/view/page.html");
        mark_document();
        send(keys);
        ASSERT_TRUE(wait_new_document(page));
        // Marking again right after the reload makes the same_document check below compare against
        // the freshly loaded page.
        mark_document();
        // The shortcut's release stays out of the new page (the modifier's own release may reach it).
        EXPECT_EQ(value("keys.filter((k) => /(r|F5)$/.test(k)).length"), "0") << value("keys");
        EXPECT_EQ(loads_of("/view/page.html"), loads + 1);
        EXPECT_TRUE(same_document());
    }

    visit(target);
    // The existing count is read first so wait_log can detect the load caused by going back. The
    // trailing newline keeps a URL that merely starts with this one from matching.
    const size_t page_loads = log_count("page loaded: " + page + "\n");
    send("alt+Left");
    ASSERT_TRUE(wait_log("page loaded: " + page + "\n", page_loads + 1));
    const size_t target_loads = log_count("page loaded: " + target + "\n");
    send("alt+Right");
    ASSERT_TRUE(wait_log("page loaded: " + target + "\n", target_loads + 1));
}

TEST_F(Browsing, KeysThePageHandlesStayThePages) {
    // Adding the three shortcuts to the page's claimed set makes the page handle them itself. Each
    // must reach the page as its release, with no reload, no find bar and the URL modal's display
    // never set.
    ASSERT_EQ(value("['ctrl+f', 'F5', 'ctrl+l'].forEach((k) => claimed.add(k)), true"), "true");
    mark_document();
    for (const char* keys : {"ctrl+f", "F5", "ctrl+l"}) {
        SCOPED_TRACE(keys);
        send(keys);
        EXPECT_TRUE(page_saw(std::string("up ") + keys));
    }
    EXPECT_TRUE(same_document());
    EXPECT_EQ(log_count("find bar opened"), 0u);
    EXPECT_EQ(value("document.getElementById('kespUrlModal').style.display"), "\"\"");
}

TEST_F(Browsing, ControlPOpensThePrintDialog) {
    mark_document();
    send("ctrl+p");
    std::string dialog;
    ASSERT_TRUE(wait_until([&] {
        // xdotool search prints one window id per line. Polling continues until a visible window
        // titled exactly Print appears.
        dialog = xdotool({"search", "--onlyvisible", "--name", "^Print$"});
        return !dialog.empty();
    })) << app->output();
    // Only the first id is kept, in case several windows match.
    dialog = dialog.substr(0, dialog.find('\n'));
    xdotool({"windowactivate", "--sync", dialog});
    xdotool({"key", "Escape"});
    EXPECT_TRUE(wait_until([&] { return xdotool({"search", "--onlyvisible", "--name", "^Print$"}).empty(); }));
    EXPECT_TRUE(same_document());
}

TEST_F(Browsing, ControlWheelStepsTheStoredZoomUnlessThePageZoomsItself) {
    // Under X, buttons 4 and 5 are wheel up and wheel down. The pointer is moved into the view so
    // the clicks hit the page, and ctrl is held across all of them.
    auto wheel = [&](int button, int times) {
        xdotool({"windowactivate", "--sync", app->window()});
        xdotool({"mousemove", "--window", app->window(), "400", "300"});
        xdotool({"keydown", "ctrl"});
        for (int i = 0; i < times; ++i) xdotool({"click", std::to_string(button)});
        xdotool({"keyup", "ctrl"});
    };
    auto zoom = [&] { return value("document.documentElement.style.zoom + ' ' + localStorage.getItem('htmlZoom')"); };
    // Zoom moves in 10% steps. One wheel-up gives 110%, and three wheel-downs from there give 80%.
    wheel(4, 1);
    EXPECT_TRUE(wait_until([&] { return zoom() == "\"110% 110%\""; })) << zoom();
    wheel(5, 3);
    EXPECT_TRUE(wait_until([&] { return zoom() == "\"80% 80%\""; })) << zoom();
    // The same stored value the page scripts' Ctrl+= steps from.
    send("ctrl+equal");
    EXPECT_TRUE(wait_until([&] { return zoom() == "\"90% 90%\""; })) << zoom();

    // With takeWheel set, the page counts the wheel events itself in ownWheel, and the stored zoom
    // must stay at 90%.
    ASSERT_EQ(value("window.takeWheel = true"), "true");
    wheel(4, 2);
    EXPECT_TRUE(wait_until([&] { return value("ownWheel") == "2"; }));
    EXPECT_EQ(zoom(), "\"90% 90%\"");
}

// ---- full screen ----

TEST_F(Browsing, F11AndEscapeLeaveFullScreenHoweverItWasEntered) {
    send("F11");
    ASSERT_TRUE(wait_until([&] { return fullscreen(); }));
    send("F11");
    ASSERT_TRUE(wait_until([&] { return !fullscreen(); }));

    // A page that takes Escape for itself does not keep the user in full screen.
    ASSERT_EQ(value("claimed.add('Escape'), true"), "true");
    // Each case pairs a way of entering full screen with the key used to leave it. Both ways are
    // tried with both keys, four runs in all.
    struct Case {
        const char* how;
        std::function<void()> enter;
        const char* leave;
    };
    const Case cases[] = {
        {"the page's Fullscreen API",
         [&] {
             // point parses the center the page reports for the element with id full. Clicking
             // there triggers the page's own full screen request.
             auto [x, y] = point(value("center('full')"));
             app->click(x, y);
         },
         "Escape"},
        {"the page's Fullscreen API",
         [&] {
             auto [x, y] = point(value("center('full')"));
             app->click(x, y);
         },
         "F11"},
        {"the bridge", [&] { value("__HOST__.currentWindow.setFullscreen(true).then(() => true)"); }, "Escape"},
        {"the bridge", [&] { value("__HOST__.currentWindow.setFullscreen(true).then(() => true)"); }, "F11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + ", left with " + c.leave);
        c.enter();
        ASSERT_TRUE(wait_until([&] { return fullscreen(); }));
        send(c.leave);
        EXPECT_TRUE(wait_until([&] { return !fullscreen(); }));
        // The page's own state must also clear: document.fullscreenElement must become null, not
        // just the window state.
        EXPECT_TRUE(wait_until([&] { return value("document.fullscreenElement === null") == "true"; }));
    }
}

using StartedInFullScreen = EventPage;

TEST_F(StartedInFullScreen, EscapeLeavesFullScreenThatTheConfigurationAskedFor) {
    // This fixture is plain EventPage, whose SetUp does not start the app, so the test starts the
    // app itself with the kespfull argument.
    start("kespfull");
    ASSERT_TRUE(wait_until([&] { return app->window_state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }))
        << app->window_state();
    app->key("Escape");
    EXPECT_TRUE(wait_until([&] { return app->window_state().find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; }))
        << app->window_state();
}

// ---- loading ----

class Loading : public Browsing {
  protected:
    // The route is registered before Browsing::SetUp starts the app. The handler sets arrived
    // under the lock, then blocks up to 30 s until release is set. The predicate form ignores
    // spurious wakeups.
    void SetUp() override {
        // A page that answers only when the test lets it.
        server.http().Get("/view/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex);
            arrived = true;
            released.wait_for(lock, 30s, [&] { return release; });
            res.set_content("<!doctype html><title>slow</title><p>late", "text/html");
        });
        Browsing::SetUp();
    }
    // Releases any handler still waiting, including when a test fails before calling let_go.
    void TearDown() override { let_go(); }

    void let_go() {
        std::lock_guard lock(mutex);
        // release is set under the mutex the handler waits with, so the wake-up cannot slip in
        // between its predicate check and its wait.
        release = true;
        released.notify_all();
    }

    // The colour at the top edge of the view, near its left end where the bar starts filling, as "#RRGGBB".
    std::string top_edge() {
        // The window's client area as the X server places it.
        int x = 0, y = 0;
        std::istringstream info(run({"xwininfo", "-id", app->window()}));
        for (std::string line; std::getline(info, line);) {
            const auto colon = line.find(':');
            // Lines look like "Absolute upper-left X:  123", and atoi reads the integer after the
            // colon.
            if (line.find("Absolute upper-left X") != std::string::npos) x = std::atoi(line.c_str() + colon + 1);
            if (line.find("Absolute upper-left Y") != std::string::npos) y = std::atoi(line.c_str() + colon + 1);
        }
        // ImageMagick's import crops one pixel of the root window, 20 pixels right of and 1 below
        // the client area's corner, and prints it as text.
        const std::string out =
            run({"import", "-window", "root", "-crop", "1x1+" + std::to_string(x + 20) + "+" + std::to_string(y + 1),
                 "-depth", "8", "txt:-"});
        // "0,0: (53,132,228)  #3584E4  srgb(...)" after a comment line.
        const auto hash = out.find("  #");
        // Without a hex colour in the output, the raw output comes back, and bluish rejects it
        // because its length is not 7.
        return hash == std::string::npos ? out : out.substr(hash + 2, 7);
    }

    // For "#3584E4", r is 0x35 = 53 and b is 0xE4 = 228, so it counts as bluish. White fails on r
    // and grey fails on one bound or the other.
    static bool bluish(const std::string& colour) {
        if (colour.size() != 7) return false;
        const int r = std::stoi(colour.substr(1, 2), nullptr, 16), b = std::stoi(colour.substr(5, 2), nullptr, 16);
        return b > 150 && r < 140;
    }

    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    bool arrived = false;
};

TEST_F(Loading, ASlowPageShowsTheBarAndEscapeStopsIt) {
    ASSERT_FALSE(bluish(top_edge())) << top_edge();
    mark_document();
    // setTimeout lets the value call return true before the navigation starts.
    ASSERT_EQ(value("setTimeout(() => { location.href = '/view/slow'; }, 0), true"), "true");
    // Waiting for arrived proves the slow request is held at the server before the bar is checked.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return arrived;
    }));
    EXPECT_TRUE(wait_until([&] { return bluish(top_edge()); })) << top_edge() << "\n" << app->output();

    send("Escape");
    ASSERT_TRUE(wait_log("load stopped"));
    EXPECT_TRUE(wait_until([&] { return !bluish(top_edge()); })) << top_edge();
    // Stopped for good: the answer that comes now is not shown.
    let_go();
    // Waits until the server has recorded the slow request, then expects no page-loaded line for
    // it.
    ASSERT_TRUE(server.wait_request([](const Request& r) { return r.path == "/view/slow"; }));
    EXPECT_EQ(log_count("page loaded: " + origin + "/view/slow"), 0u);
}

// ---- context menu ----

TEST_F(Browsing, ContextMenuOpensLinksInTheBrowserAndDownloadsThroughTheEngine) {
    auto windows = [&] {
        // Visible windows of the app's process are counted by the lines xdotool prints. An open
        // popup menu adds one.
        const std::string ids = xdotool({"search", "--onlyvisible", "--pid", std::to_string(app->pid())});
        return std::count(ids.begin(), ids.end(), '\n');
    };
    // Right-clicks the element with button 3, waits for the menu window, picks an item by its
    // mnemonic key, then waits for the menu to close.
    auto menu_on = [&](const char* id, const char* mnemonic) {
        auto [x, y] = point(value(std::string("center('") + id + "')"));
        const auto before = windows();
        app->click(x, y, 3);
        // The menu takes the keyboard once it is up.
        ASSERT_TRUE(wait_until([&] { return windows() > before; }));
        xdotool({"key", mnemonic});
        ASSERT_TRUE(wait_until([&] { return windows() == before; }));
    };
    mark_document();
    // The count before the click ensures the URL checked next was opened by this menu action.
    const size_t opened = home.opened_urls().size();
    menu_on("link", "b");
    ASSERT_TRUE(wait_until([&] { return home.opened_urls().size() > opened; })) << app->output();
    EXPECT_EQ(home.opened_urls().back(), target);
    EXPECT_TRUE(same_document());

    // Handed to the engine's downloads, which decide where the file goes.
    menu_on("file", "d");
    // Only the file's arrival under home's downloads directory is checked.
    EXPECT_TRUE(wait_until([&] { return fs::exists(home.downloads() / "report.bin"); })) << app->output();
    EXPECT_TRUE(same_document());
}

}  // namespace
