// The page style sheets as the real web view applies them: the rules and blocks, the drag strip over the page that
// lets every click through, the hidden root scroll bar, the always-hidden clutter, the #react-root main column and
// pages under a strict content security policy, driven with real clicks, wheel turns, keys and window sizes.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace e2e;

namespace {

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// `text` as one component of a URL's query.
std::string query_component(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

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

    Server server{E2E_PORT};
    Home home;
    std::optional<App> app;
};

// The sheet as the engine reads it: no rule of it is lost, each block holds its rules, the strip's rules come last.
TEST_F(Style, TheStyleSheetHoldsSixtyNineRulesInTheStatedBlocksWithTheStripRulesLast) {
    ASSERT_NO_FATAL_FAILURE(open("/style/page.html"));
    const std::string parsed = "const sheet = new CSSStyleSheet(); sheet.replaceSync(" +
                               js(read_file(fs::path(E2E_PAGE_SCRIPTS) / "style.css")) + ");";
    // Top-level rules counted, each media block as "query: rules".
    EXPECT_EQ(server.eval(parsed + R"JS(
      let top = 0, total = 0;
      const out = [];
      for (const rule of sheet.cssRules) {
        if (rule instanceof CSSMediaRule) {
          out.push(rule.media.mediaText + ': ' + rule.cssRules.length);
          total += rule.cssRules.length;
        } else if (rule instanceof CSSStyleRule) {
          top++;
          total++;
        } else {
          out.push('unexpected ' + rule.cssText);
        }
      }
      [total, top, ...out];
    )JS"),
              answer(R"([69,40,"only screen and (min-width: 1000px): 15","only screen and (min-width: 1265px): 8",)"
                     R"("(min-width: 1024px): 1","(min-width: 1280px): 1","(max-width: 767px): 3",)"
                     R"("(max-width: 565px): 1"])"));
    // The strip's two rules close it, the pressed state first; the first rule hides 23 selectors.
    EXPECT_EQ(
        server.eval(parsed + "const r = sheet.cssRules; [r[r.length - 2].selectorText, r[r.length - 1].selectorText, "
                             "r[r.length - 3].selectorText]"),
        answer(R"(["#pack-top-dom:active","#pack-top-dom","html::-webkit-scrollbar"])"));
    EXPECT_EQ(server.eval(parsed + "const first = sheet.cssRules[0]; [first.selectorText.split(', ').length, "
                                   "first.style.display, first.style.getPropertyPriority('display')]"),
              answer(R"([23,"none","important"])"));
}

// A sheet of the web view, not of the page: it applies in the page and in each sub-frame, and the page neither finds
// it among its own sheets nor can take it away.
TEST_F(Style, TheSheetAppliesInEveryFrameOutsideThePagesOwnSheets) {
    ASSERT_NO_FATAL_FAILURE(open("/style/page.html"));
    EXPECT_EQ(server.eval("[document.styleSheets.length, document.querySelectorAll('style').length]"), answer("[1,1]"));
    const std::string applied = R"JS(
      const applied = (doc) => {
        const probe = doc.createElement('div');
        probe.className = 'lang';
        doc.body.appendChild(probe);
        const hidden = doc.defaultView.getComputedStyle(probe).display;
        probe.remove();
        return [hidden, doc.defaultView.getComputedStyle(doc.getElementById('pack-top-dom')).height];
      };
    )JS";
    EXPECT_EQ(server.eval(applied + "applied(document)"), answer(R"(["none","20px"])"));
    ASSERT_TRUE(
        server.eval_until("const f = document.getElementById('frame').contentDocument;"
                          "f.readyState === 'complete' && !!f.getElementById('pack-top-dom')"));
    EXPECT_EQ(server.eval(applied + "applied(document.getElementById('frame').contentDocument)"),
              answer(R"(["none","20px"])"));
    // Taking every sheet of the page away leaves ours.
    EXPECT_EQ(server.eval("document.querySelectorAll('style').forEach((s) => s.remove());"
                          "getComputedStyle(document.getElementById('pack-top-dom')).height"),
              answer(R"("20px")"));
}

TEST_F(Style, TheStripIsATransparentTwentyPixelBandOverThePageAndThePromptThatTakesNoPointer) {
    ASSERT_NO_FATAL_FAILURE(open("/style/page.html"));
    EXPECT_EQ(server.eval("const s = getComputedStyle(document.getElementById('pack-top-dom'));"
                          "[s.position, s.top, s.height, s.width === innerWidth + 'px', s.zIndex, s.cursor, "
                          "s.backgroundColor, s.webkitUserSelect, s.pointerEvents]"),
              answer(R"J(["fixed","0px","20px",true,"90000","grab","rgba(0, 0, 0, 0)","none","none"])J"));
    const std::string hits = "[0, 10, 19, 20, 40].map((y) => document.elementFromPoint(innerWidth / 2, y).id)";
    EXPECT_EQ(server.eval(hits), answer(R"(["top-bar","top-bar","top-bar","top-bar","top-bar"])"));
    // Its stacking shows once it takes the pointer: above the page's header and above the URL prompt.
    ASSERT_EQ(server.eval("document.getElementById('pack-top-dom').style.pointerEvents = 'auto'; true"),
              answer("true"));
    EXPECT_EQ(server.eval(hits), answer(R"(["pack-top-dom","pack-top-dom","pack-top-dom","top-bar","top-bar"])"));
    ASSERT_EQ(server.eval("showUrlModal(); true"), answer("true"));
    EXPECT_EQ(server.eval("[10, 40].map((y) => { const e = document.elementFromPoint(innerWidth / 2, y); "
                          "return e.id || e.className; })"),
              answer(R"(["pack-top-dom","kesp-modal-container"])"));
}

// A document viewer's toolbar under the strip, on a site that resets every div: each button answers real clicks
// along its whole height, the strip's band included.
TEST_F(Style, EveryButtonOfAToolbarUnderTheStripAnswersRealClicksAtItsTopPixels) {
    ASSERT_NO_FATAL_FAILURE(open("/style/toolbar.html"));
    EXPECT_EQ(server.eval("const s = getComputedStyle(document.getElementById('pack-top-dom'));"
                          "[s.position, s.height, s.zIndex, s.pointerEvents]"),
              answer(R"(["fixed","20px","90000","none"])"));
    int clicks = 0;
    for (int button = 0; button < 15; ++button) {
        for (int y : {0, 19}) {
            SCOPED_TRACE("button " + std::to_string(button) + " at " + std::to_string(y));
            app->click(button * 42 + 20, y);
            ++clicks;
            ASSERT_TRUE(server.eval_until("answered.length === " + std::to_string(clicks))) << server.eval("answered");
            EXPECT_EQ(server.eval("answered[answered.length - 1]"),
                      answer(quoted(std::to_string(button) + "@" + std::to_string(y))));
        }
    }
}

// Under a policy without inline styles, and under one that requires Trusted Types for markup, the strip keeps its
// band, the prompt stays hidden until asked, toasts show, and nothing of ours trips the policy.
TEST_F(Style, UnderAStrictContentSecurityPolicyTheStripThePromptAndToastsKeepTheirLook) {
    server.http().set_file_request_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/style/strict.html") res.set_header("Content-Security-Policy", req.get_param_value("policy"));
    });
    struct Case {
        const char* policy;
        const char* markup_toast;  // the text a toast of markup shows
    };
    const Case cases[] = {
        {"style-src 'self'", "bold text"},
        {"require-trusted-types-for 'script'", "<b>bold</b> text"},
        {"style-src 'self'; require-trusted-types-for 'script'", "<b>bold</b> text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        const std::string path = "/style/strict.html?policy=" + query_component(c.policy);
        if (!app)
            ASSERT_NO_FATAL_FAILURE(open(path));
        else
            ASSERT_NO_FATAL_FAILURE(go(path));
        ASSERT_EQ(server.eval("window.violations = []; document.addEventListener('securitypolicyviolation', "
                              "(e) => violations.push(e.violatedDirective)); true"),
                  answer("true"));
        EXPECT_EQ(server.eval("const s = getComputedStyle(document.getElementById('pack-top-dom'));"
                              "[s.position, s.top, s.height, s.zIndex]"),
                  answer(R"(["fixed","0px","20px","90000"])"));
        const std::string prompt = "getComputedStyle(document.getElementById('kespUrlModal')).display";
        EXPECT_EQ(server.eval(prompt), answer(R"("none")"));
        EXPECT_EQ(server.eval("showUrlModal(); [" + prompt +
                              ", document.activeElement.id, "
                              "getComputedStyle(document.querySelector('.kesp-modal-content')).backgroundColor]"),
                  answer(R"J(["block","kespUrlInput","rgb(255, 255, 255)"])J"));
        const std::string toast = R"JS(
          const toastOf = (text) => [...document.body.children].find((e) => e.textContent === text);
          const look = (toast) => {
            const s = getComputedStyle(toast), r = toast.getBoundingClientRect();
            return [s.position, s.zIndex, s.color, Math.round(innerHeight - r.bottom), Math.round(r.height)];
          };
        )JS";
        EXPECT_EQ(server.eval(toast + "kespToast('Start downloading~'); look(toastOf('Start downloading~'))"),
                  answer(R"J(["fixed","999999","rgb(255, 255, 255)",24,32])J"));
        EXPECT_EQ(server.eval("violations"), answer("[]"));
        EXPECT_EQ(server.eval(toast + "kespToast('<b>bold</b> text'); look(toastOf(" + js(c.markup_toast) + "))"),
                  answer(R"J(["fixed","999999","rgb(255, 255, 255)",24,32])J"));
    }
}

// Also on a page laid out and scrolled while it loaded: the sheet is there from the start of the document.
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
            // No scroll bar took room while the page loaded, and the page stays where it had scrolled to.
            EXPECT_EQ(server.eval("[roomTakenWhileLoading, scrollY]"), answer("[0,300]"));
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

// A document without head gets the sheet all the same: the strip has its band and the root scroll bar takes no
// room, while the page's own markup is left as it is.
TEST_F(Style, ADocumentWithoutHeadStillGetsTheSheet) {
    server.http().set_file_extension_and_mimetype_mapping("xhtml", "application/xhtml+xml");
    ASSERT_NO_FATAL_FAILURE(open("/style/headless.xhtml"));
    EXPECT_EQ(server.eval("[document.head, document.styleSheets.length]"), answer("[null,0]"));
    EXPECT_EQ(server.eval("const strip = document.getElementById('pack-top-dom');"
                          "[strip.getBoundingClientRect().height, getComputedStyle(strip).position]"),
              answer(R"([20,"fixed"])"));
    EXPECT_EQ(server.eval("[document.documentElement.scrollHeight > innerHeight, "
                          "innerWidth - document.documentElement.clientWidth]"),
              answer("[true,0]"));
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
