// The style script's stylesheet as the real web view applies it: its rules and blocks, the drag strip on top of the
// page, the hidden root scroll bar, the always-hidden clutter and the #react-root main column, driven with real
// clicks, wheel turns, keys and window sizes.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace e2e;

namespace {

std::string answer(const std::string& json) {
    return R"({"ok":true,"value":)" + json + "}";
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The stylesheet the style script adds: the one style element that holds the strip's rules.
const char* find_sheet = R"JS(
  const kespSheet = (doc) => {
    const owners = [...doc.querySelectorAll('style')].filter((s) => s.textContent.includes('#pack-top-dom {'));
    return owners.length === 1 ? owners[0].sheet : null;
  };
)JS";

class Style : public ::testing::Test {
  protected:
    void SetUp() override { Display::get(); }

    // Starts the app (no menu bar, so the page fills the window) and opens a fixture page in it.
    void open(const std::string& path) {
        app.emplace(executable("kesptest"), home);
        ASSERT_FALSE(app->wait_window().empty()) << app->output();
        ASSERT_TRUE(server.wait_page("127.0.0.1"));
        ASSERT_NO_FATAL_FAILURE(go(path));
    }

    // Opens another fixture page in the running app.
    void go(const std::string& path) {
        server.eval("location.href = '" + path + "'");
        ASSERT_TRUE(server.wait_page(path));
        ASSERT_TRUE(
            server.eval_until("document.readyState === 'complete' && !!document.getElementById('pack-top-dom')"));
    }

    std::string eval(const std::string& script) { return server.eval(std::string(find_sheet) + script); }

    Server server{E2E_PORT};
    Home home;
    std::optional<App> app;
};

TEST_F(Style, TheStylesheetHoldsSixtyNineRulesInTheStatedBlocksWithTheStripRulesLast) {
    ASSERT_NO_FATAL_FAILURE(open("/style/page.html"));
    // Top-level rules counted, each media block as "query: rules".
    const char* outline = R"JS(
      const blocks = (sheet) => {
        let top = 0, total = 0;
        const out = [];
        for (const rule of sheet.cssRules) {
          // Sub-frame rules come from another global object: tell them by type, not by class.
          if (rule.type === CSSRule.MEDIA_RULE) {
            out.push(rule.media.mediaText + ': ' + rule.cssRules.length);
            total += rule.cssRules.length;
          } else if (rule.type === CSSRule.STYLE_RULE) {
            top++;
            total++;
          } else {
            out.push('unexpected ' + rule.cssText);
          }
        }
        return [total, top, ...out];
      };
    )JS";
    const std::string expected =
        answer(R"([69,40,"only screen and (min-width: 1000px): 15","only screen and (min-width: 1265px): 8",)"
               R"("(min-width: 1024px): 1","(min-width: 1280px): 1","(max-width: 767px): 3","(max-width: 565px): 1"])");
    EXPECT_EQ(eval(std::string(outline) + "blocks(kespSheet(document))"), expected);
    // Sub-frames get their own copy.
    EXPECT_TRUE(server.eval_until(std::string(find_sheet) +
                                  "const f = document.getElementById('frame').contentDocument;"
                                  "f.readyState === 'complete' && !!kespSheet(f)"));
    EXPECT_EQ(eval(std::string(outline) + "blocks(kespSheet(document.getElementById('frame').contentDocument))"),
              expected);

    // It follows every sheet head held when it was added.
    EXPECT_EQ(eval("document.head.lastElementChild === kespSheet(document).ownerNode"), answer("true"));
    // The strip's two rules close it, the pressed state first; the first rule hides 23 selectors.
    EXPECT_EQ(eval("const r = kespSheet(document).cssRules; [r[r.length - 2].selectorText, "
                   "r[r.length - 1].selectorText, r[r.length - 3].selectorText]"),
              answer(R"(["#pack-top-dom:active","#pack-top-dom","html::-webkit-scrollbar"])"));
    EXPECT_EQ(eval("const first = kespSheet(document).cssRules[0];"
                   "[first.selectorText.split(', ').length, first.style.display, "
                   "first.style.getPropertyPriority('display')]"),
              answer(R"([23,"none","important"])"));
}

TEST_F(Style, TheStripIsATransparentTwentyPixelBandAboveThePageAndThePrompt) {
    ASSERT_NO_FATAL_FAILURE(open("/style/page.html"));
    EXPECT_EQ(server.eval("const s = getComputedStyle(document.getElementById('pack-top-dom'));"
                          "[s.position, s.top, s.height, s.width === innerWidth + 'px', s.zIndex, s.cursor, "
                          "s.backgroundColor, s.webkitUserSelect]"),
              answer(R"J(["fixed","0px","20px",true,"90000","grab","rgba(0, 0, 0, 0)","none"])J"));
    const std::string hits = "[0, 10, 19, 20, 40].map((y) => document.elementFromPoint(innerWidth / 2, y).id)";
    EXPECT_EQ(server.eval(hits), answer(R"(["pack-top-dom","pack-top-dom","pack-top-dom","top-bar","top-bar"])"));
    // Above the URL prompt as well.
    ASSERT_EQ(server.eval("showUrlModal(); true"), answer("true"));
    EXPECT_EQ(server.eval("[10, 40].map((y) => { const e = document.elementFromPoint(innerWidth / 2, y); "
                          "return e.id || e.className; })"),
              answer(R"(["pack-top-dom","kesp-modal-container"])"));
}

TEST_F(Style, RealClicksInTheBandReachTheStripAndClicksBelowItReachThePage) {
    ASSERT_NO_FATAL_FAILURE(open("/style/page.html"));
    struct ClickCase {
        int y;
        bool reaches_page;
    };
    const ClickCase cases[] = {{10, false}, {40, true}, {1, false}, {19, false}, {21, true}};
    int presses = 0, page_clicks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.y);
        app->click(600, c.y);
        ++presses;
        ASSERT_TRUE(server.eval_until("pressedOn.length === " + std::to_string(presses))) << server.eval("pressedOn");
        EXPECT_EQ(server.eval("pressedOn[pressedOn.length - 1]"),
                  answer(quoted(c.reaches_page ? "top-bar" : "pack-top-dom")));
        // The page's own handler sees the clicks below the band, at the height they were made, and no others.
        if (c.reaches_page) {
            ++page_clicks;
            ASSERT_TRUE(server.eval_until("headerClicks.length === " + std::to_string(page_clicks)))
                << server.eval("headerClicks");
            EXPECT_EQ(server.eval("headerClicks[headerClicks.length - 1]"), answer(std::to_string(c.y)));
        }
        EXPECT_EQ(server.eval("headerClicks.length"), answer(std::to_string(page_clicks)));
    }
}

// Also on a page whose root scroll bar was made while it loaded, before the sheet existed.
TEST_F(Style, TheRootScrollBarTakesNoRoomWhileThePageStillScrolls) {
    struct Input {
        const char* name;
        std::function<void(App&)> act;
    };
    const Input inputs[] = {
        {"wheel", [](App& app) { app.click(600, 400, 5); }}, {"Page Down", [](App& app) { app.key("Next"); }},
        {"End", [](App& app) { app.key("End"); }},           {"space", [](App& app) { app.key("space"); }},
        {"arrow down", [](App& app) { app.key("Down"); }},
    };
    for (const char* path : {"/style/page.html", "/style/early-layout.html"}) {
        SCOPED_TRACE(path);
        if (!app) {
            ASSERT_NO_FATAL_FAILURE(open(path));
            // Only the root's: a scroller of the page's own keeps its scroll bar.
            EXPECT_EQ(server.eval("const s = document.getElementById('inner-scroller'); "
                                  "s.offsetWidth - s.clientWidth > 0"),
                      answer("true"));
        } else {
            ASSERT_NO_FATAL_FAILURE(go(path));
            // The scroll bar did take room while the page loaded, and the page stays where it had scrolled to.
            EXPECT_EQ(server.eval("[roomTakenWhileLoading > 0, scrollY]"), answer("[true,300]"));
        }
        EXPECT_EQ(server.eval("[document.documentElement.scrollHeight > innerHeight, "
                              "innerWidth - document.documentElement.clientWidth, "
                              "innerHeight - document.documentElement.clientHeight]"),
                  answer("[true,0,0]"));
        // A click in the page gives it the keyboard focus.
        app->click(600, 400);
        for (const auto& input : inputs) {
            SCOPED_TRACE(input.name);
            ASSERT_TRUE(server.eval_until("scrollTo(0, 0), scrollY === 0"));
            input.act(*app);
            EXPECT_TRUE(server.eval_until("scrollY > 0")) << server.eval("scrollY");
        }
    }
}

// Without head the style script stops before adding its sheet: the root scroll bar is drawn as usual and the strip
// has no size. The rest of the page is left as it is.
TEST_F(Style, ADocumentWithoutHeadGetsNoSheetAndAStripWithoutSize) {
    server.http().set_file_extension_and_mimetype_mapping("xhtml", "application/xhtml+xml");
    ASSERT_NO_FATAL_FAILURE(open("/style/headless.xhtml"));
    EXPECT_EQ(eval("[document.head, kespSheet(document), document.styleSheets.length]"), answer("[null,null,0]"));
    EXPECT_EQ(server.eval("const strip = document.getElementById('pack-top-dom');"
                          "[strip.getBoundingClientRect().height, getComputedStyle(strip).position]"),
              answer(R"([0,"static"])"));
    EXPECT_EQ(server.eval("[document.documentElement.scrollHeight > innerHeight, "
                          "innerWidth - document.documentElement.clientWidth > 0]"),
              answer("[true,true]"));
}

TEST_F(Style, AlwaysHiddenClassesAndIdsAreHiddenAndLookalikesAreNot) {
    ASSERT_NO_FATAL_FAILURE(open("/style/page.html"));
    const std::pair<const char*, const char*> cases[] = {
        {"#hidden-cases .lang", "none"},
        {"#hidden-cases .copyright", "none"},
        {"#hidden-cases .adsbygoogle", "none"},
        {"#hidden-cases .wwads-cn", "none"},
        {"#hidden-cases .download_entry", "none"},
        {"#hidden-cases .c-swiper-container", "none"},
        {"#masthead-ad", "none"},
        {"#wrapper-sep", "none"},
        {"#wrapper-box", "block"},
        {"#nested-sep", "block"},
        {"#loose-sep", "block"},
        {"#language", "block"},
    };
    for (auto [selector, display] : cases) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(server.eval(std::string("getComputedStyle(document.querySelector('") + selector + "')).display"),
                  answer(quoted(display)));
    }
}

TEST_F(Style, TheReactRootMainColumnKeepsItsWidthBelowOneThousandPixelsAndIsCentredFromThere) {
    ASSERT_NO_FATAL_FAILURE(open("/style/react.html"));
    xdotool({"windowmove", "--sync", app->window(), "0", "0"});
    struct WidthCase {
        int width;
        int column_width;
        bool centred;
    };
    const WidthCase cases[] = {
        {900, 600, false}, {999, 600, false}, {1000, 700, true}, {1400, 700, true}, {800, 600, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        xdotool({"windowsize", app->window(), std::to_string(c.width), "700"});
        ASSERT_TRUE(server.eval_until("innerWidth === " + std::to_string(c.width))) << server.eval("innerWidth");
        const std::string layout = server.eval(
            "const r = document.querySelector('[data-testid=\"primaryColumn\"]').getBoundingClientRect();"
            "const side = document.querySelector('[data-testid=\"sidebarColumn\"]');"
            "[Math.round(r.width), Math.round(r.left), Math.round(innerWidth - r.right), "
            "getComputedStyle(side).visibility, side.getBoundingClientRect().width]");
        const int left = c.centred ? (c.width - 700) / 2 : 0;
        const int right = c.width - left - c.column_width;
        EXPECT_EQ(layout, answer("[" + std::to_string(c.column_width) + "," + std::to_string(left) + "," +
                                 std::to_string(right) + ",\"hidden\",0]"));
    }
}

}  // namespace
