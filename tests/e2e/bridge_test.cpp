// The page bridge and the app-local origin in the real app: who may call the host, what the file and opener
// functions may reach, and what app://localhost/ serves.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "harness.hpp"

using namespace e2e;

namespace {

const std::string port = std::to_string(E2E_PORT);
const std::string wrapped = "http://127.0.0.1:" + port;
const std::string other_host = "http://localhost:" + port;

// The string a probe answer carries, or the whole answer when it is anything else.
std::string text_of(const std::string& answer) {
    rapidjson::Document doc;
    doc.Parse(answer.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("ok") || !doc["ok"].IsTrue() ||
        !doc["value"].IsString())
        return answer;
    return doc["value"].GetString();
}

// How a bridge promise settles: "ok <result as JSON>" or "error <message>".
std::string outcome(Server& server, const std::string& call) {
    return text_of(
        server.eval("(" + call + ").then((v) => 'ok ' + JSON.stringify(v), (e) => 'error ' + String(e))", 20s));
}

std::string denied(const std::string& url) {
    return "error the page " + url + " may not use the host bridge";
}

// Starts a navigation once the probe has sent its answer.
void navigate(Server& server, const std::string& url) {
    server.eval("setTimeout(() => { location.href = " + js(url) + "; }, 0); true");
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// What a page of the app-local origin gets for `path`: the status, the content type and the body in hex.
struct Fetched {
    int status = 0;
    std::string type, body_hex;
};

Fetched fetch_in_page(Server& server, const std::string& path) {
    const std::string answer = server.eval(R"JS((async (path) => {
      const response = await fetch(path);
      const bytes = new Uint8Array(await response.arrayBuffer());
      const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      return [response.status, response.headers.get('content-type'), hex];
    })()JS" + js(path) + ")",
                                           20s);
    rapidjson::Document doc;
    doc.Parse(answer.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc["ok"].IsTrue() || !doc["value"].IsArray() ||
        doc["value"].Size() != 3)
        return {0, answer.substr(0, 500), ""};
    const auto& value = doc["value"];
    return {value[0].GetInt(), value[1].IsString() ? value[1].GetString() : "(none)", value[2].GetString()};
}

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override { Display::get(); }

    // Starts `variant` and waits for its first page.
    std::unique_ptr<App> start(const std::string& variant, const std::string& page) {
        auto app = std::make_unique<App>(executable(variant), home);
        EXPECT_FALSE(app->wait_window().empty()) << app->output();
        EXPECT_TRUE(server.wait_page(page)) << app->output();
        return app;
    }

    bool requested(const std::string& path) {
        auto all = server.requests();
        return std::any_of(all.begin(), all.end(), [&](const Request& r) { return r.path == path; });
    }

    Server server{E2E_PORT};
    Home home;
};

TEST_F(Bridge, TheWrappedHostInTheMainWindowReachesTheProgramsCommandsAndTheHostFunctions) {
    auto app = start("kesptest", wrapped + "/");
    EXPECT_EQ(outcome(server, "__HOST__.invoke('download_file', {params: {url: " + js(wrapped + "/bridge/payload.txt") +
                                  ", filename: 'payload.txt'}})"),
              "ok null");
    EXPECT_EQ(read_file(home.downloads() / "payload.txt"), "payload of the wrapped site\n");
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), "ok false");
    EXPECT_EQ(outcome(server, "__HOST__.fs.exists(" + js((home.downloads() / "payload.txt").string()) + ")"),
              "ok true");
}

TEST_F(Bridge, AfterFollowingALinkToAnotherHostEveryCallIsRefusedUntilTheWrappedHostIsBack) {
    auto app = start("kesptest", wrapped + "/");
    // 127.0.0.1 and localhost are the same server under two host names.
    const std::string away = other_host + "/?away";
    // A link whose box is centred on (200, 230) of the view, which fills the window.
    ASSERT_EQ(server.eval(R"JS((() => {
      const a = document.createElement('a');
      a.href = 'http://localhost:' + location.port + '/?away';
      a.textContent = 'away';
      a.style.cssText = 'position: fixed; left: 100px; top: 200px; width: 200px; height: 60px; display: block';
      document.body.appendChild(a);
      return true;
    })())JS"),
              R"({"ok":true,"value":true})");
    app->click(200, 230);
    ASSERT_TRUE(server.wait_page(away));

    const std::string file = (home.downloads() / "x.txt").string();
    const std::pair<const char*, std::string> calls[] = {
        {"download command", "__HOST__.invoke('download_file', {params: {url: " + js(wrapped + "/bridge/payload.txt") +
                                 ", filename: 'payload.txt'}})"},
        {"binary download", "__HOST__.invoke('download_file_by_binary', {params: {filename: 'b.bin', binary: [1]}})"},
        {"window function", "__HOST__.currentWindow.isFullscreen()"},
        {"full screen", "__HOST__.currentWindow.setFullscreen(true)"},
        {"opener", "__HOST__.openExternal('https://example.org/')"},
        {"file read", "__HOST__.fs.exists(" + js(file) + ")"},
        {"file write", "__HOST__.fs.writeTextFile(" + js(file) + ", 'x')"},
        {"unknown command", "__HOST__.invoke('no_such_command')"},
        {"plugin command", "__HOST__.invoke('plugin:window-state|save_window_state')"},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome(server, call), denied(away));
    }
    EXPECT_TRUE(fs::is_empty(home.downloads()));
    EXPECT_FALSE(requested("/bridge/payload.txt"));
    EXPECT_TRUE(home.opened_urls().empty());
    EXPECT_EQ(app->window_state().find("FULLSCREEN"), std::string::npos);

    navigate(server, wrapped + "/?back");
    ASSERT_TRUE(server.wait_page(wrapped + "/?back"));
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), "ok false");
}

TEST_F(Bridge, OnlyTheExactWrappedHostIsAllowedNotItsSubdomainsNorTheOtherLoopbackName) {
    // This variant wraps http://localhost:PORT.
    auto app = start("kespsub", other_host + "/");
    const std::pair<std::string, bool> pages[] = {
        {other_host + "/?n=1", true},
        {"http://sub.localhost:" + port + "/?n=2", false},
        {"http://deep.sub.localhost:" + port + "/?n=3", false},
        {wrapped + "/?n=4", false},
        {other_host + "/?n=5", true},
    };
    for (const auto& [url, allowed] : pages) {
        SCOPED_TRACE(url);
        navigate(server, url);
        ASSERT_TRUE(server.wait_page(url)) << app->output();
        EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), allowed ? "ok false" : denied(url));
    }
}

TEST_F(Bridge, AFrameIsJudgedByItsOwnAddressNotByThePageAroundIt) {
    auto app = start("kesptest", wrapped + "/");
    navigate(server, wrapped + "/bridge/frames.html");
    const std::pair<std::string, bool> frames[] = {
        {wrapped + "/bridge/frames.html", true},
        {wrapped + "/bridge/frame.html?same", true},
        {other_host + "/bridge/frame.html?cross", false},
    };
    for (const auto& [url, allowed] : frames) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(server.wait_page(url));
        EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), allowed ? "ok false" : denied(url));
    }
}

TEST_F(Bridge, PagesCannotReachTheMessageChannelNorForgeTheCallingAddress) {
    auto app = start("kesptest", wrapped + "/");
    const char* handler_visible =
        "!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell)";
    EXPECT_EQ(server.eval(handler_visible), R"({"ok":true,"value":false})");

    const std::string away = other_host + "/?raw";
    navigate(server, away);
    ASSERT_TRUE(server.wait_page(away));
    EXPECT_EQ(server.eval(handler_visible), R"({"ok":true,"value":false})");
    // The call event itself, with the wrapped page's origin and address slipped in beside the call.
    const std::string forged = R"JS(new Promise((resolve) => {
      window.addEventListener('__shell_reply', (event) => {
        if (typeof event.detail === 'string' && event.detail.startsWith('777\n')) resolve(event.detail.slice(4));
      });
      const call = '777\n"shell:window|is_fullscreen"\n{}';
      window.dispatchEvent(new CustomEvent('__shell_call', { cancelable: true, detail: {
        call, buffers: [], origin: )JS" +
                               js(wrapped) + ", url: " + js(wrapped + "/") + R"JS( } }));
    }))JS";
    EXPECT_EQ(text_of(server.eval(forged)), "0\nthe page " + away + " may not use the host bridge");
}

TEST_F(Bridge, UnknownCommandsAreRefusedByName) {
    auto app = start("kesptest", wrapped + "/");
    const std::string file = (home.downloads() / "made.txt").string();
    const std::pair<std::string, std::string> calls[] = {
        {"__HOST__.invoke('no_such_command')", "error command no_such_command not found"},
        {"__HOST__.invoke('')", "error command  not found"},
        {"__HOST__.invoke('shell:window|close')", "error command shell:window|close not found"},
        {"__HOST__.invoke('shell:fs|remove', {path: " + js(file) + "})", "error command shell:fs|remove not found"},
        {"__HOST__.invoke('shell:fs|append', {path: " + js(file) + ", contents: [65]})",
         "error command shell:fs|append not found"},
        {"__HOST__.invoke('plugin:window-state|save_window_state')",
         "error plugin commands are not available to " + wrapped + "/"},
    };
    for (const auto& [call, expected] : calls) {
        SCOPED_TRACE(call);
        EXPECT_EQ(outcome(server, call), expected);
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Bridge, FileFunctionsWorkDirectlyInDownloadsAndNowhereElse) {
    const fs::path home_dir = home.path();
    const fs::path downloads = home.downloads();
    write_file(home_dir / "secret.txt", "secret");
    write_file(downloads / "a.txt", "in downloads");
    fs::create_directories(home_dir / "Downloads-x");
    write_file(home_dir / "Downloads-x" / "f.txt", "look-alike");
    fs::create_directories(downloads / "sub");
    write_file(downloads / "sub" / "nested.txt", "nested");
    write_file(downloads / ".in-progress.part", "partial");
    fs::create_symlink(home_dir / "secret.txt", downloads / "link.txt");
    fs::create_symlink(home_dir, downloads / "dirlink");
    fs::create_symlink(downloads / "a.txt", downloads / "inner-link.txt");
    fs::create_symlink(home_dir / "created-through-link.txt", downloads / "dangling.txt");
    auto app = start("kesptest", wrapped + "/");

    const std::string d = downloads.string();
    const std::pair<std::string, std::string> allowed[] = {
        {"__HOST__.fs.writeTextFile(" + js(d + "/new.txt") + ", 'hello \\u2713\\n')", "ok null"},
        {"__HOST__.fs.readTextFile(" + js(d + "/new.txt") + ")", "ok \"hello \u2713\\n\""},
        {"__HOST__.fs.exists(" + js(d + "/new.txt") + ")", "ok true"},
        {"__HOST__.fs.exists(" + js(d + "/missing.txt") + ")", "ok false"},
        {"__HOST__.fs.writeFile(" + js(d + "/bytes.bin") + ", [0, 255, 10, 13, 128])", "ok null"},
        {"__HOST__.fs.readFile(" + js(d + "/bytes.bin") + ").then((bytes) => bytes.constructor.name + ' ' + bytes)",
         "ok \"Uint8Array 0,255,10,13,128\""},
        {"__HOST__.fs.readTextFile(" + js(d + "/../Downloads/a.txt") + ")", "ok \"in downloads\""},
        {"__HOST__.fs.readTextFile(" + js(d + "/inner-link.txt") + ")", "ok \"in downloads\""},
        {"__HOST__.fs.readTextFile(" + js(d + "/missing.txt") + ")",
         "error cannot read `" + d + "/missing.txt`: No such file or directory"},
    };
    for (const auto& [call, expected] : allowed) {
        SCOPED_TRACE(call);
        EXPECT_EQ(outcome(server, call), expected);
    }
    EXPECT_EQ(read_file(downloads / "new.txt"), "hello \u2713\n");
    EXPECT_EQ(read_file(downloads / "bytes.bin"), std::string("\x00\xff\n\r\x80", 5));

    const std::string outside[] = {
        (home_dir / "secret.txt").string(),
        d + "/../secret.txt",
        d + "/link.txt",
        d + "/dirlink/secret.txt",
        d + "/dangling.txt",
        (home_dir / "Downloads-x" / "f.txt").string(),
        d + "/sub/nested.txt",
        d + "/.in-progress.part",
        d,
        "Downloads/a.txt",
        "",
    };
    for (const std::string& path : outside) {
        SCOPED_TRACE(path);
        const std::string refused = "error path not allowed by the file scope: " + path;
        EXPECT_EQ(outcome(server, "__HOST__.fs.readTextFile(" + js(path) + ")"), refused);
        EXPECT_EQ(outcome(server, "__HOST__.fs.readFile(" + js(path) + ")"), refused);
        EXPECT_EQ(outcome(server, "__HOST__.fs.exists(" + js(path) + ")"), refused);
        EXPECT_EQ(outcome(server, "__HOST__.fs.writeTextFile(" + js(path) + ", 'overwritten')"), refused);
        EXPECT_EQ(outcome(server, "__HOST__.fs.writeFile(" + js(path) + ", [1, 2])"), refused);
    }
    EXPECT_EQ(read_file(home_dir / "secret.txt"), "secret");
    EXPECT_EQ(read_file(home_dir / "Downloads-x" / "f.txt"), "look-alike");
    EXPECT_EQ(read_file(downloads / "sub" / "nested.txt"), "nested");
    EXPECT_FALSE(fs::exists(home_dir / "created-through-link.txt"));
    EXPECT_EQ(read_file(downloads / ".in-progress.part"), "partial");

    // A write replaces the whole file at once and leaves nothing beside it.
    EXPECT_EQ(outcome(server, "__HOST__.fs.writeTextFile(" + js(d + "/a.txt") + ", 'replaced')"), "ok null");
    EXPECT_EQ(read_file(downloads / "a.txt"), "replaced");
    for (const auto& entry : fs::directory_iterator(downloads))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".a.txt")) << entry.path();
}

TEST_F(Bridge, OpenExternalHandsWebAddressesToTheDefaultBrowserAndRefusesFilesAndScripts) {
    auto app = start("kesptest", wrapped + "/");
    const std::pair<std::string, bool> addresses[] = {
        {"https://example.org/docs?q=1#top", true},
        {"http://example.org/", true},
        {"mailto:someone@example.org", true},
        {"file:///etc/passwd", false},
        {"FILE:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"/relative/path", false},
    };
    std::vector<std::string> expected;
    for (const auto& [url, opens] : addresses) {
        SCOPED_TRACE(url);
        if (opens) expected.push_back(url);
        EXPECT_EQ(
            outcome(server, "__HOST__.openExternal(" + js(url) + ")"),
            opens ? "ok null" : "error refusing to open `" + url + "`: only http, https, mailto and tel addresses");
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_TRUE(wait_until([&] { return home.opened_urls().size() >= expected.size(); }));
    auto opened = home.opened_urls();
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, expected);
}

TEST_F(Bridge, TheAppLocalOriginServesTheBundleByteExactWithItsTypeAndA404ForAnythingElse) {
    auto app = start("kespprobe", "app://localhost/probe-local.html");
    EXPECT_EQ(server.eval("location.href"), R"({"ok":true,"value":"app://localhost/probe-local.html"})");
    // Its own pages may use the bridge.
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), "ok false");

    const std::string dist = E2E_DIST;
    const std::string vendor = E2E_VENDOR_DIST;
    struct Case {
        std::string path;
        int status;
        std::string type;
        std::string body;
    };
    const std::string index = read_file(dist + "/index.html");
    const Case cases[] = {
        {"/index.html", 200, "text/html; charset=utf-8", index},
        {"/", 200, "text/html; charset=utf-8", index},
        {"/index.html?v=1#x", 200, "text/html; charset=utf-8", index},
        {"/index%2Ehtml", 200, "text/html; charset=utf-8", index},
        {"/favicon.png", 200, "image/png", read_file(dist + "/favicon.png")},
        {"/LICENSE", 200, "text/plain; charset=utf-8", read_file(dist + "/LICENSE")},
        // Larger than one decompression chunk.
        {"/fonts/fontawesome-webfont.ttf", 200, "font/ttf", read_file(vendor + "/fonts/fontawesome-webfont.ttf")},
        {"/nope.html", 404, "text/plain; charset=utf-8", "not found: /nope.html\n"},
        {"/css", 404, "text/plain; charset=utf-8", "not found: /css\n"},
        // Escaped slashes are no path steps for the URL, but name these bytes once unescaped.
        {"/..%2F..%2Fetc%2Fpasswd", 404, "text/plain; charset=utf-8", "not found: /../../etc/passwd\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_FALSE(c.body.empty());
        const Fetched got = fetch_in_page(server, c.path);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.type, c.type);
        EXPECT_TRUE(got.body_hex == hex(c.body)) << "got " << got.body_hex.size() / 2 << " bytes, expected "
                                                 << c.body.size() << ": " << got.body_hex.substr(0, 200);
    }

    // With its start page on the app-local origin the app wraps no remote site: no remote page gets the bridge.
    navigate(server, wrapped + "/?remote");
    ASSERT_TRUE(server.wait_page(wrapped + "/?remote"));
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), denied(wrapped + "/?remote"));
}

}  // namespace
