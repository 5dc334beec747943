// The URL prompt and the toasts of the components script, driven with real keys and clicks in the real app.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>

#include "harness.hpp"

using namespace e2e;

namespace {

const std::string origin = "http://127.0.0.1:" + std::to_string(E2E_PORT);

// Counts the keys and clicks the document has received, so that a step can wait until its input has arrived
// before it looks at what the input did (or did not) do.
const char* input_counter = R"JS((() => {
  window.inputs = 0;
  for (const type of ['keydown', 'click']) window.addEventListener(type, () => { window.inputs += 1; }, true);
  window.marker = 'same document';
  return true;
})())JS";

// The prompt as the user sees it: its inline display, the field's text, whether the focus is in the field, and
// whether this is still the document the test started with.
const char* prompt_state = R"JS(JSON.stringify([
  document.getElementById('kespUrlModal').style.display,
  document.getElementById('kespUrlInput').value,
  document.activeElement === document.getElementById('kespUrlInput'),
  window.marker || null]))JS";

// The state expected after a step; `focus_in_field` is left out where a click decides the focus.
std::string expected_state(const std::string& display, const std::string& field, std::optional<bool> focus_in_field) {
    return "(() => { const s = JSON.parse(" + std::string(prompt_state) + "); return s[0] === " + js(display) +
           " && s[1] === " + js(field) + " && s[3] === 'same document'" +
           (focus_in_field ? std::string(" && s[2] === ") + (*focus_in_field ? "true" : "false") : "") + "; })()";
}

class Components : public ::testing::Test {
  protected:
    void SetUp() override {
        Display::get();
        app = std::make_unique<App>(executable("kesptest"), home);
        ASSERT_FALSE(app->wait_window().empty()) << app->output();
        ASSERT_TRUE(server.wait_page(origin + "/"));
        ASSERT_EQ(server.eval(input_counter), answer("true"));
    }

    int inputs() {
        const std::string got = server.eval("window.inputs");
        return std::atoi(got.c_str() + got.find("\"value\":") + 8);
    }

    // Runs a step of real input and waits until the page has received its `events` keys or clicks.
    void input(int events, const std::function<void()>& step) {
        const int before = inputs();
        step();
        ASSERT_TRUE(wait_until([&] { return inputs() >= before + events; })) << "the input did not reach the page";
    }

    // The centre of an element, in window coordinates (the web view fills the window).
    std::pair<int, int> centre_of(const std::string& selector) {
        const std::string got = server.eval("(() => { const r = document.querySelector(" + js(selector) +
                                            ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                                            "Math.round(r.top + r.height / 2)]; })()");
        rapidjson::Document doc;
        doc.Parse(got.c_str());
        if (doc.HasParseError() || !doc["value"].IsArray()) {
            ADD_FAILURE() << selector << ": " << got;
            return {0, 0};
        }
        return {doc["value"][0].GetInt(), doc["value"][1].GetInt()};
    }

    void click(const std::string& selector) {
        auto [x, y] = centre_of(selector);
        input(1, [&] { app->click(x, y); });
    }
    // A click that leaves the document.
    void click_away(const std::string& selector) {
        auto [x, y] = centre_of(selector);
        app->click(x, y);
    }

    void type(const std::string& text) {
        input(static_cast<int>(text.size()), [&] {
            xdotool({"windowactivate", "--sync", app->window()});
            xdotool({"type", "--delay", "20", text});
        });
    }

    void key(const std::string& name) {
        input(1, [&] { app->key(name); });
    }

    std::string state() { return server.eval(prompt_state); }

    Server server{E2E_PORT};
    Home home;
    std::unique_ptr<App> app;
};

TEST_F(Components, ThePromptFollowsItsStateTable) {
    const auto show = [&] { server.eval("showUrlModal()"); };
    struct Step {
        const char* what;
        std::function<void()> act;
        std::string display, field;
        std::optional<bool> focus_in_field;
    };
    const Step steps[] = {
        {"Escape while hidden changes nothing", [&] { key("Escape"); }, "", "", false},
        {"showUrlModal shows it with the focus in the field", show, "block", "", true},
        {"Enter with an empty field does nothing", [&] { key("Return"); }, "block", "", true},
        {"Submit with an empty field does nothing", [&] { click("#kespUrlSubmit"); }, "block", "", {}},
        {"typing fills the field",
         [&] {
             click("#kespUrlInput");
             type("draft");
         },
         "block", "draft", true},
        {"a click on the dimmed area keeps it open",
         [&] {
             const Geometry g = app->geometry();
             input(1, [&] { app->click(40, g.height - 40); });
         },
         "block",
         "draft",
         {}},
        {"Escape anywhere in the document hides it", [&] { key("Escape"); }, "none", "draft", {}},
        {"opening it again shows the text typed before", show, "block", "draft", true},
        {"showing it while shown keeps it shown", show, "block", "draft", true},
        {"Close hides it", [&] { click("#kespUrlClose"); }, "none", "draft", {}},
        {"Escape while hidden again changes nothing", [&] { key("Escape"); }, "none", "draft", {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_TRUE(server.eval_until(expected_state(step.display, step.field, step.focus_in_field), 5s)) << state();
    }
    // No step loaded a page, not even the same one again.
    int pages = 0;
    for (const Request& r : server.requests()) {
        pages += r.path == "/";
        EXPECT_TRUE(r.path == "/" || r.path == "/probe.js" || r.path == "/favicon.ico") << r.path;
    }
    EXPECT_EQ(pages, 1);
}

TEST_F(Components, EnterOrSubmitWithTextNavigatesThereRelativeToTheCurrentPage) {
    struct Case {
        const char* how;
        std::string typed;
        std::string lands_on;
    };
    const Case cases[] = {
        {"Enter", "index.html?by-enter", origin + "/index.html?by-enter"},
        {"Submit", "/index.html?by-submit", origin + "/index.html?by-submit"},
        {"Enter", origin + "/index.html?absolute", origin + "/index.html?absolute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        server.eval("showUrlModal()");
        type(c.typed);
        if (std::string(c.how) == "Enter")
            app->key("Return");
        else
            click_away("#kespUrlSubmit");
        ASSERT_TRUE(server.wait_page(c.lands_on));
        // The new document starts with a fresh, hidden prompt.
        EXPECT_EQ(server.eval(prompt_state), answer(R"("[\"\",\"\",false,null]")"));
        ASSERT_EQ(server.eval(input_counter), answer("true"));
    }
    // A bare host name is a path on the current site, not a new site.
    server.eval("showUrlModal()");
    type("example.org");
    app->key("Return");
    EXPECT_TRUE(server.wait_request([](const Request& r) { return r.path == "/example.org"; }));
}

TEST_F(Components, AToastRendersItsMarkupAtTheCornerAndIsGoneAfterThreeAndAHalfSeconds) {
    // Records when each toast appears, starts to fade and is removed; the second one comes a second later.
    ASSERT_EQ(server.eval(R"JS((() => {
      window.toasts = {};
      const toastOf = (node) => node.nodeType === 1 && node.querySelector('[data-toast]');
      new MutationObserver((records) => {
        const now = performance.now();
        for (const record of records) {
          for (const node of record.addedNodes) {
            const mark = toastOf(node);
            if (mark) toasts[mark.dataset.toast] = { node, added: now };
          }
          for (const node of record.removedNodes) {
            const mark = toastOf(node);
            if (mark) toasts[mark.dataset.toast].removed = now;
          }
          if (record.type === 'attributes' && record.target.style.opacity === '0') {
            const mark = toastOf(record.target);
            if (mark && toasts[mark.dataset.toast].faded === undefined) toasts[mark.dataset.toast].faded = now;
          }
        }
      }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['style'] });
      kespToast('<b data-toast="first">first</b> &amp; <i>markup</i>');
      setTimeout(() => kespToast('<span data-toast="second">second, longer message</span>'), 1000);
      return true;
    })())JS"),
              answer("true"));

    // Rendered as markup, white 13-pixel text on a 32-pixel box 28 px from the right and 24 px from the bottom.
    EXPECT_EQ(server.eval(R"JS((() => {
      const toast = toasts.first.node;
      const r = toast.getBoundingClientRect();
      const style = getComputedStyle(toast);
      return [toast.querySelector('b').textContent, toast.querySelector('i').textContent, toast.textContent,
              innerWidth - r.right, innerHeight - r.bottom, r.height, style.color, style.fontSize,
              style.position, style.zIndex, toast.parentNode === document.body].join('|');
    })())JS"),
              answer(R"("first|markup|first & markup|28|24|32|rgb(255, 255, 255)|13px|fixed|999999|true")"));

    // The later toast lies on top of the earlier one, in the same place.
    ASSERT_TRUE(server.eval_until("toasts.second !== undefined"));
    EXPECT_EQ(server.eval(R"JS((() => {
      const a = toasts.first.node.getBoundingClientRect(), b = toasts.second.node.getBoundingClientRect();
      const top = document.elementFromPoint(innerWidth - 28 - 5, innerHeight - 24 - 16);
      return [a.right === b.right, a.bottom === b.bottom, toasts.second.node.contains(top)].join('|');
    })())JS"),
              answer(R"("true|true|true")"));

    ASSERT_TRUE(server.eval_until("toasts.first.removed !== undefined && toasts.second.removed !== undefined", 15s));
    const std::string timeline = server.eval(R"JS((() => {
      const t = (name) => toasts[name];
      const visible = (name) => t(name).faded - t(name).added;
      const fading = (name) => t(name).removed - t(name).faded;
      // Timers never fire early, but a busy machine may fire them late: only the lower bounds and the order hold.
      return [visible('first') >= 2990, fading('first') >= 490, visible('second') >= 2990, fading('second') >= 490,
              t('second').removed > t('first').removed, document.querySelectorAll('[data-toast]').length,
              JSON.stringify([visible('first'), fading('first'), visible('second'), fading('second')])].join('|');
    })())JS");
    EXPECT_EQ(timeline.substr(0, timeline.rfind('|')), R"({"ok":true,"value":"true|true|true|true|true|0)") << timeline;
}

// The strip takes no pointer; with pointer events turned back on for the test, hit testing shows the stacking.
TEST_F(Components, TheDragStripLiesAboveThePromptAndToastsAboveBoth) {
    server.eval(
        "document.getElementById('pack-top-dom').style.pointerEvents = 'auto';"
        "showUrlModal(); kespToast('<span id=\"toast\">on top</span>')");
    EXPECT_EQ(server.eval(R"JS((() => {
      const at = (x, y) => document.elementFromPoint(x, y);
      const toast = document.getElementById('toast').parentNode;
      const box = toast.getBoundingClientRect();
      return [at(innerWidth / 2, 10).id, at(innerWidth / 2, 30).closest('#kespUrlModal') !== null,
              toast.contains(at(box.right - 5, box.bottom - 5))].join('|');
    })())JS"),
              answer(R"("pack-top-dom|true|true")"));
}

TEST_F(Components, PromptAndToastExistFromDOMContentLoadedOnInEveryFrame) {
    server.eval("setTimeout(() => { location.href = '/components/order.html'; }, 0); true");
    ASSERT_TRUE(server.wait_page(origin + "/components/order.html"));
    EXPECT_EQ(server.eval("JSON.stringify(window.seen)"),
              answer(R"("{\"parsing\":\"undefined,undefined\",\"loaded\":\"function,function\",\"modal\":true}")"));

    server.eval("setTimeout(() => { location.href = '/bridge/frames.html'; }, 0); true");
    const std::string frames[] = {origin + "/bridge/frame.html?same",
                                  "http://localhost:" + std::to_string(E2E_PORT) + "/bridge/frame.html?cross"};
    for (const std::string& frame : frames) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(server.wait_page(frame));
        EXPECT_TRUE(server.eval_until("typeof showUrlModal === 'function' && typeof kespToast === 'function'"));
    }
}

}  // namespace
