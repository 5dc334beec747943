// Where the event script sends link clicks, files made by the page and window.open calls, in the real app: the
// default browser (a recording URL handler), the view itself, or the native download into Downloads.
#include "events.hpp"

using namespace events;

namespace {

const std::string landing = "/events/landing.html";

// The attributes of a link, as a JSON object.
std::string link(const std::string& href, const char* target = nullptr, const char* download = nullptr) {
    std::string out = "{ href: " + js(href);
    if (target) out += ", target: " + js(target);
    if (download) out += ", download: " + js(download);
    return out + " }";
}

struct LinkCase {
    const char* what;
    std::string attributes;
    bool control;
    Expected expected;
};

class LinkPage : public EventPage {
  protected:
    // Clicks each case's link on a fresh page of the wrapped site.
    void run_cases(const std::vector<LinkCase>& cases) {
        int n = 0;
        for (const LinkCase& c : cases) {
            SCOPED_TRACE(c.what);
            visit(origin + "/events/page.html?case=" + std::to_string(++n));
            if (HasFatalFailure()) return;  // the page is gone: later cases would only wait for it
            expect_outcome([&] { click_link(c.attributes, c.control); }, c.expected);
        }
    }
};

// ---- Links ----

class Links : public LinkPage {
  protected:
    void SetUp() override {
        LinkPage::SetUp();
        start();
    }
};

TEST_F(Links, ClicksGoToTheBrowserTheViewOrDownloadsByHostTargetAndKind) {
    const std::string page = fixture("landing.html");
    run_cases({
        {"another host, target _blank", link(other_origin + landing + "?blank", "_blank"), false,
         in_browser(other_origin + landing + "?blank")},
        {"another host, target _new", link(other_origin + landing + "?new", "_new"), false,
         in_browser(other_origin + landing + "?new")},
        {"another host, no target", link(other_origin + landing + "?plain"), false,
         in_view(other_origin + landing + "?plain")},
        {"another host, a named target", link(other_origin + landing + "?named", "side"), false,
         in_view(other_origin + landing + "?named")},
        {"the same host, target _blank", link(landing + "?same-blank", "_blank"), false,
         in_view(origin + landing + "?same-blank")},
        {"the same host, a .pdf", link("/events/report.pdf"), false, saved("report.pdf", fixture("report.pdf"))},
        {"a download name", link(landing + "?named", nullptr, "named.html"), false, saved("named.html", page)},
        // Not a download to the event script, but one to the engine, which saves it under the address's name.
        {"a bare download attribute", link(landing + "?bare", nullptr, ""), false, saved("landing.html", page)},
        // Last: the view shows the file itself, without the probe.
        {"the same host, a .pdf with a query", link("/events/report.pdf?v=2"), false,
         in_view(origin + "/events/report.pdf?v=2")},
    });
}

TEST_F(Links, ControlClickDownloadsWhatTheExternalRuleDoesNotTake) {
    const std::string page = fixture("landing.html");
    run_cases({
        {"a page of the same host", link(landing + "?control"), true, saved("landing.html", page)},
        {"a page of another host", link(other_origin + landing + "?control"), true, saved("landing.html", page)},
        {"another host, target _blank", link(other_origin + landing + "?control-blank", "_blank"), true,
         in_browser(other_origin + landing + "?control-blank")},
    });
}

// ---- Host lists: the wrapped host is in all three ----

class ListedHost : public LinkPage {
  protected:
    void SetUp() override {
        LinkPage::SetUp();
        start("kespext");
    }
};

TEST_F(ListedHost, EveryLinkToAnotherHostGoesToTheBrowserAndTheSameHostStaysInTheView) {
    run_cases({
        {"another host, no target", link(other_origin + landing + "?plain"), false,
         in_browser(other_origin + landing + "?plain")},
        {"another host, a named target", link(other_origin + landing + "?named", "side"), false,
         in_browser(other_origin + landing + "?named")},
        {"the same host, no target", link(landing + "?same"), false, in_view(origin + landing + "?same")},
        {"the same host, target _blank", link(landing + "?same-blank", "_blank"), false,
         in_view(origin + landing + "?same-blank")},
    });
}

TEST_F(ListedHost, NoLinkClickStartsANativeDownload) {
    const std::string page = fixture("landing.html");
    run_cases({
        // Left to the engine, which downloads what a download link names.
        {"a download name", link(landing + "?named", nullptr, "named.html"), false, saved("named.html", page)},
        // Not taken by the link rule, the click goes on and the view follows it.
        {"control-click", link(landing + "?control"), true, in_view(origin + landing + "?control")},
        {"a .pdf", link("/events/report.pdf"), false, in_view(origin + "/events/report.pdf")},
    });
}

TEST_F(ListedHost, AScriptMadeLinkGoesToTheBrowser) {
    visit(origin + "/events/page.html");
    expect_outcome(
        [&] {
            ASSERT_EQ(value("(() => { const a = document.createElement('a'); a.href = " + js(landing + "?made") +
                            "; a.click(); return true; })()"),
                      "true");
        },
        in_browser(origin + landing + "?made"));
}

// ---- Files made by the page ----

class PageFiles : public EventPage {
  protected:
    void SetUp() override {
        EventPage::SetUp();
        start();
        visit(origin + "/events/page.html");
    }

    // Clicks a detached anchor made with document.createElement(`tag`); returns its address.
    std::string click_made_anchor(const std::string& href_expression, const char* download, const char* tag = "a") {
        const std::string got =
            value("(() => { const a = document.createElement(" + js(tag) + "); a.href = " + href_expression +
                  (download ? "; a.download = " + js(download) : "") + "; a.click(); return a.href; })()");
        rapidjson::Document doc;
        doc.Parse(got.c_str());
        if (!doc.IsString()) {
            ADD_FAILURE() << got;
            return "";
        }
        return doc.GetString();
    }
};

TEST_F(PageFiles, ABlobClickedThroughADetachedScriptMadeAnchorIsSavedByteExact) {
    // Every byte value, NUL and those above 127 included.
    const char* make_blob = "URL.createObjectURL(new Blob([new Uint8Array(4096).map((_, i) => (i * 37 + 11) % 256)]))";
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37 + 11) % 256);

    struct Case {
        const char* what;
        const char* download;
    };
    for (const Case c : {Case{"with a download name", "made.bin"}, Case{"without one", nullptr}}) {
        SCOPED_TRACE(c.what);
        Expected expected = saved(c.download ? c.download : "", bytes);
        expect_outcome(
            [&] {
                const std::string address = click_made_anchor(make_blob, c.download);
                ASSERT_TRUE(address.starts_with("blob:" + origin + "/")) << address;
                // Without a name, the file is named after the identifier at the end of the blob address.
                if (!c.download) expected.where = address.substr(address.rfind('/') + 1);
            },
            expected);
    }
}

TEST_F(PageFiles, ADataAddressIsDecodedAsItsMediaTypeSays) {
    struct Case {
        const char* what;
        const char* address;
        const char* download;
        std::string name, bytes;
    };
    const Case cases[] = {
        {"with the Base64 marker", "data:application/octet-stream;base64,AAEC/4A=", "data.bin", "data.bin",
         std::string("\x00\x01\x02\xff\x80", 5)},
        {"the marker in capitals, the payload percent-encoded", "data:;BASE64,aGk%3D", "hi.txt", "hi.txt", "hi"},
        // Without the marker the payload is text, percent-encoded: never Base64, even when it would decode.
        {"plain text that would decode as Base64", "data:text/plain,aGVsbG8=", "plain.txt", "plain.txt", "aGVsbG8="},
        {"plain text", "data:text/plain,abcd", "abcd.txt", "abcd.txt", "abcd"},
        {"text with spaces and signs", "data:text/plain,hello world!", "hello.txt", "hello.txt", "hello world!"},
        // As a page makes it: "data:text/csv;charset=utf-8," + encodeURIComponent(csv).
        {"a CSV file", "data:text/csv;charset=utf-8,name%2Ccity%0AZo%C3%AB%2CZ%C3%BCrich%0A", "cities.csv",
         "cities.csv", "name,city\nZo\xc3\xab,Z\xc3\xbcrich\n"},
        // The name is what follows the last "/" of the address.
        {"without a download name", "data:image/png;base64,iVBORw0KGgo=", nullptr,
         "png;base64,iVBORw0KGgo=", "\x89PNG\r\n\x1a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_outcome([&] { click_made_anchor(js(c.address), c.download); }, saved(c.name, c.bytes));
    }
}

TEST_F(PageFiles, WhatTheEventScriptDoesNotTakeIsLeftToTheEngine) {
    struct Case {
        const char* what;
        std::string href_expression;
        const char* tag;
        Expected expected;
    };
    const Case cases[] = {
        {"a data address without a comma", js("data:text/plain;base64"), "a", not_saved()},
        {"an anchor made as \"A\"", "URL.createObjectURL(new Blob(['made by the page']))", "A",
         saved("file.bin", "made by the page")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_outcome([&] { click_made_anchor(c.href_expression, "file.bin", c.tag); }, c.expected);
    }
}

TEST_F(PageFiles, AScriptMadeAnchorInTheDocumentToAListedExtensionIsBothDownloadedAndOpened) {
    mark_document();
    auto [x, y] = point(value(R"JS((() => {
      const a = document.createElement('a');
      a.href = '/events/report.pdf';
      a.textContent = 'made by the page';
      a.style.cssText = 'position: fixed; top: 300px; left: 100px; padding: 10px 40px';
      document.body.appendChild(a);
      const r = a.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    })())JS"));
    app->click(x, y);
    EXPECT_TRUE(wait_until([&] { return read_bytes(home.downloads() / "report.pdf") == fixture("report.pdf"); }));
    EXPECT_TRUE(wait_until([&] {
        return home.opened_urls() == std::vector<std::string>{origin + "/events/report.pdf"};
    })) << testing::PrintToString(home.opened_urls());
    EXPECT_TRUE(same_document());
}

// ---- window.open ----

class WindowOpen : public EventPage {
  protected:
    void SetUp() override {
        EventPage::SetUp();
        start();
        visit(origin + "/events/page.html?q=1");
    }

    // Calls window.open with these arguments (JSON values) from script alone, and returns the arguments the saved
    // window.open got.
    std::string open(const std::string& arguments) { return value("window.open(" + arguments + "), openCalls.at(-1)"); }

    // Runs `calls` (script) in the page's own handler of a real click on a button, and waits until they have made
    // `count` calls of window.open.
    void from_click(const std::string& calls, int count = 1) {
        const std::string before = value("openCalls.length");
        ASSERT_EQ(value("window.act = () => { " + calls + " }, true"), "true");
        auto [x, y] = point(value("placeButton()"));
        app->click(x, y);
        ASSERT_TRUE(server.eval_until("openCalls.length === " + before + " + " + std::to_string(count)))
            << value("openCalls");
    }

    // How often the default browser was asked for `url`.
    long opened(const std::string& url) {
        const auto urls = home.opened_urls();
        return std::count(urls.begin(), urls.end(), url);
    }
};

TEST_F(WindowOpen, APlainCallGoesToTheDefaultBrowserResolvedAgainstThePageWithoutItsQuery) {
    const std::pair<std::string, std::string> cases[] = {
        {other_origin + landing + "?open", other_origin + landing + "?open"},
        {"landing.html?relative", origin + landing + "?relative"},
        {"#part", origin + "/events/page.html#part"},
        {"?other=1", origin + "/events/page.html?other=1"},
    };
    for (const auto& [address, opened] : cases) {
        SCOPED_TRACE(address);
        expect_outcome(
            [&] {
                from_click("window.open(" + js(address) + ");");
                EXPECT_EQ(value("openCalls.at(-1)"), "[" + js(address) + R"(,"undefined","undefined"])");
            },
            in_browser(opened));
    }
}

// A page reaches the default browser only from the user's own click or key, once for each: never from its timers or
// scripts, and one click opens one address however many calls it makes.
TEST_F(WindowOpen, APlainCallReachesTheBrowserOncePerClickOrKeyAndNeverWithoutOne) {
    const auto address = [](int n) { return other_origin + landing + "?popup=" + std::to_string(n); };
    const auto call = [&](int n) { return "window.open(" + js(address(n)) + ");"; };
    struct Case {
        const char* what;
        std::function<void(int)> act;
        long opened;
    };
    const Case cases[] = {
        {"from a timer of the page",
         [&](int n) {
             ASSERT_EQ(value("setTimeout(() => { " + call(n) + " }, 0), true"), "true");
             ASSERT_TRUE(server.eval_until("openCalls.length === 1"));
         },
         0},
        {"from script alone", [&](int n) { open(js(address(n))); }, 0},
        {"25 calls from one click", [&](int n) { from_click("for (let i = 0; i < 25; i++) " + call(n), 25); }, 1},
        {"from a key",
         [&](int n) {
             ASSERT_EQ(value("window.act = () => { " + call(n) + " }, true"), "true");
             app->key("o");
             ASSERT_TRUE(server.eval_until("openCalls.length === 28"));
         },
         1},
        // The key's gesture has been used.
        {"from a timer just after the key",
         [&](int n) {
             ASSERT_EQ(value("setTimeout(() => { " + call(n) + " }, 0), true"), "true");
             ASSERT_TRUE(server.eval_until("openCalls.length === 29"));
         },
         0},
        {"from another click", [&](int n) { from_click(call(n)); }, 1},
    };
    mark_document();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act(++n);
        // Every call reached the saved window.open.
        EXPECT_EQ(value("openCalls.at(-1)[0]"), js(address(n)));
    }
    // The last case opens its address; the browser has been asked for every earlier one by then.
    ASSERT_TRUE(wait_until([&] { return opened(address(n)) == 1; })) << testing::PrintToString(home.opened_urls());
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(opened(address(i + 1)), cases[i].opened);
    }
    EXPECT_TRUE(same_document());
}

// Sign-in popups need no gesture: their flow stays in this view.
TEST_F(WindowOpen, SizeFeaturesNavigateTheView) {
    const char* features[] = {"width=500,height=600", "height=300", "popup,width=1"};
    int n = 0;
    for (const char* feature : features) {
        SCOPED_TRACE(feature);
        const std::string address = other_origin + landing + "?sized=" + std::to_string(++n);
        expect_outcome(
            [&] {
                EXPECT_EQ(open(js(address) + ", 'login', " + js(feature)),
                          "[" + js(address) + R"(,"login",)" + js(feature) + "]");
            },
            in_view(address));
        visit(origin + "/events/page.html?q=" + std::to_string(n));
    }
}

TEST_F(WindowOpen, TheNameAppleAuthenticationOnlyCallsTheSavedOpen) {
    const char* features[] = {"", "width=500,height=600"};
    for (const char* feature : features) {
        SCOPED_TRACE(feature);
        const std::string address = other_origin + landing + "?apple";
        const std::string after = other_origin + landing + "?after";
        expect_outcome(
            [&] {
                // A plain call after it, from the same click, reaches the browser: the first used neither the click
                // nor the browser.
                from_click("window.open(" + js(address) + ", 'AppleAuthentication', " + js(feature) +
                               "); window.open(" + js(after) + ");",
                           2);
                EXPECT_EQ(value("openCalls.at(-2)"),
                          "[" + js(address) + R"(,"AppleAuthentication",)" + js(feature) + "]");
            },
            in_browser(after));
        EXPECT_EQ(opened(address), 0);
        EXPECT_EQ(app->output().find("page loaded: " + address), std::string::npos);
    }
}

}  // namespace
