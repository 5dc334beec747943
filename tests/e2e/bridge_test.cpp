// The page bridge and the app-local origin in the real app: who may call the host, what the file and opener
// functions may reach, and what app://localhost/ serves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "harness.hpp"

using namespace e2e;
using namespace std::string_literals;

namespace {

// The server's port as text, so it can be joined into both loopback origins below.
const std::string port = std::to_string(E2E_PORT);
// The origin the kesptest variant wraps: every test that starts kesptest waits for wrapped + "/"
// as its first page.
const std::string wrapped = "http://127.0.0.1:" + port;
// The same server reached by the name localhost; for kesptest it is another host, while kespsub
// and kespupper wrap this very name.
const std::string other_host = "http://localhost:" + port;

// The string a probe answer carries, or the whole answer when it is anything else.
std::string text_of(const std::string& answer) {
    // The evaluator answers in the shape {"ok":true,"value":...}; only a string value is
    // unwrapped, so "ok false" comes back bare while a parse error, a failed probe or a non-string
    // value returns the raw answer for the failure message to show.
    rapidjson::Document doc;
    doc.Parse(answer.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("ok") || !doc["ok"].IsTrue() ||
        !doc["value"].IsString())
        return answer;
    return doc["value"].GetString();
}

// How a bridge promise settles: "ok <result as JSON>" or "error <message>".
std::string outcome(Server& server, const std::string& call) {
    // Both branches end in a string, so a rejection never leaves the probe waiting: a resolved
    // null gives "ok null", a resolved "note" gives "ok \"note\"" (JSON.stringify adds the
    // quotes), and a rejection gives "error " plus the message.
    return text_of(
        server.eval("(" + call + ").then((v) => 'ok ' + JSON.stringify(v), (e) => 'error ' + String(e))", 20s));
}

std::string denied(const std::string& url) {
    return "error the page " + url + " may not use the host bridge";
}

// Starts a navigation once the probe has sent its answer.
void navigate(Server& server, const std::string& url) {
    // The zero timer lets the eval return "true" before the page unloads; a direct assignment
    // could tear the page down while the probe's answer is still on its way.
    server.eval("setTimeout(() => { location.href = " + js(url) + "; }, 0); true");
}

// Parent folders are made first, and the file is opened binary and truncated, so a test can lay
// out nested files in one call with exact contents.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Two lowercase digits per byte, high nibble first: "\x0a\xff" becomes "0aff". It matches the
// page-side padStart(2, '0') encoding in fetch_in_page, so both sides of a comparison use the same
// form.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Matches the refusal text whatever address it names; used where the frame's own address (srcdoc,
// blob, data) is not known to the test.
bool refused(const std::string& outcome) {
    return outcome.starts_with("error the page ") && outcome.ends_with(" may not use the host bridge");
}

// The peak resident memory of a process, in KiB.
long peak_rss_kib(pid_t pid) {
    // The VmHWM line reads like "VmHWM:   12345 kB"; std::stol skips the spaces and stops at "
    // kB". -1 when no such line is read, as when the process is gone.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// The web process among the children of `app`, or -1.
pid_t web_process_of(pid_t app) {
    // Walks every process entry and keeps the one whose parent is `app` and whose command name
    // marks it as the web process; the first such child found wins.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries such as "self" or "net" are not process ids and are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name in stat sits in parentheses and may itself hold spaces or ')', so
        // parsing starts after the last ')'; the +2 skips ") " and leaves "state ppid ...".
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = -1;
        rest >> state >> parent;
        // The kernel keeps a command name to at most 15 characters, so the web process's name
        // shows up cut short, which is why the comparison uses this prefix.
        if (parent == app && read_file(entry.path() / "comm").starts_with("WebKitWebProces")) return std::stoi(name);
    }
    return -1;
}

// How many TCP sockets the process `pid` itself listens on.
std::size_t listening_sockets(pid_t pid) {
    // Socket file descriptors link to "socket:[INODE]"; substr(8, size - 9) keeps the digits
    // between "socket:[" and "]", so "socket:[4711]" gives "4711".
    std::set<std::string> inodes;
    std::error_code ec;
    // The error_code overloads make a vanished process or an unreadable link yield nothing instead
    // of throwing.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::size_t count = 0;
    // These tables list the sockets of the whole network namespace, not only this process, so a
    // row counts only when its inode is one of the process's own.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field, state, inode;
            // Whitespace-separated fields of a row: index 3 is the state in hex and index 9 the
            // inode; "0A" is the listening state.
            for (int i = 0; fields >> field; ++i) {
                if (i == 3) state = field;
                if (i == 9) inode = field;
            }
            if (state == "0A" && inodes.count(inode)) ++count;
        }
    }
    return count;
}

// Starts the peak resident size of `pid` over from its current size; returns that size in KiB.
long reset_peak_kib(pid_t pid) {
    // Writing "5" to clear_refs sets the peak resident size back to the current one, so a later
    // peak_rss_kib measures only what came after this call.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return peak_rss_kib(pid);
}

// Holds `text` on the X clipboard, as another program would, until destroyed.
class ClipboardOwner {
  public:
    // Forks xclip with the pipe as its standard input; the text is written through the pipe and
    // xclip keeps the clipboard until it is killed.
    explicit ClipboardOwner(const std::string& text) {
        int fds[2];
        // On a failed pipe pid_ stays -1, no child exists and the destructor does nothing.
        if (pipe(fds) != 0) return;
        pid_ = fork();
        // Child side: the read end becomes stdin and its copy of the write end is closed, so xclip
        // sees end of input once the parent closes its own; output and errors go to /dev/null.
        if (pid_ == 0) {
            dup2(fds[0], 0);
            close(fds[1]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // -quiet keeps xclip in the foreground, so pid_ is the very process that owns the
            // selection and killing it ends the ownership.
            execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", nullptr);
            // Reached only when exec fails; _exit leaves at once without running the forked copy's
            // exit handlers.
            _exit(127);
        }
        // Parent side: closing the read end here and the write end after the write is what
        // delivers end of input to xclip.
        close(fds[0]);
        // A single write; a failure is recorded as a non-fatal test failure and construction
        // carries on.
        if (write(fds[1], text.data(), text.size()) < 0) ADD_FAILURE() << "cannot hand the text to xclip";
        close(fds[1]);
    }
    // Kills and reaps the child, so the clipboard is let go and no zombie stays behind when the
    // test ends.
    ~ClipboardOwner() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // Copies are forbidden so exactly one object kills and reaps the child.
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  private:
    // -1 for no child; a failed fork also leaves -1, and the destructor's pid_ <= 0 check covers
    // both cases and the child's own 0.
    pid_t pid_ = -1;
};

// What a page of the app-local origin gets for `path`: the status, the content type and the body in hex.
struct Fetched {
    // A status of 0 marks a failed probe: then `type` holds the first 500 characters of the raw
    // answer for the message, and body_hex is empty.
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
    // Anything but an ok answer holding a three-element array is reported as status 0 with the
    // answer's start as the type.
    rapidjson::Document doc;
    doc.Parse(answer.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc["ok"].IsTrue() || !doc["value"].IsArray() ||
        doc["value"].Size() != 3)
        return {0, answer.substr(0, 500), ""};
    const auto& value = doc["value"];
    // A response without a content type shows as "(none)" rather than failing on a null value.
    return {value[0].GetInt(), value[1].IsString() ? value[1].GetString() : "(none)", value[2].GetString()};
}

// Each test gets its own server on E2E_PORT and its own Home; the apps a test starts are locals
// and end before these members do.
class Bridge : public ::testing::Test {
  protected:
    // Display::get() runs before every test, ahead of any app.
    void SetUp() override { Display::get(); }

    // Starts `variant` and waits for its first page.
    std::unique_ptr<App> start(const std::string& variant, const std::string& page) {
        // EXPECT rather than ASSERT: a window or page that never appears fails the test but still
        // hands back the app, with its output attached to the failure.
        auto app = std::make_unique<App>(executable(variant), home);
        EXPECT_FALSE(app->wait_window().empty()) << app->output();
        EXPECT_TRUE(server.wait_page(page)) << app->output();
        return app;
    }

    // Whether the server received any request for `path`; used to show a refused download never
    // fetched its address.
    bool requested(const std::string& path) {
        auto all = server.requests();
        return std::any_of(all.begin(), all.end(), [&](const Request& r) { return r.path == path; });
    }

    // Declared before home, so the server is built first and destroyed last.
    Server server{E2E_PORT};
    Home home;
};

// A page of the wrapped host in the main window reaches all three kinds of bridge call: a command,
// a window function and a file function.
TEST_F(Bridge, TheWrappedHostInTheMainWindowReachesTheProgramsCommandsAndTheHostFunctions) {
    auto app = start("kesptest", wrapped + "/");
    EXPECT_EQ(outcome(server, "__HOST__.invoke('download_file', {params: {url: " + js(wrapped + "/bridge/payload.txt") +
                                  ", filename: 'payload.txt'}})"),
              "ok null");
    // The command fetched the address and saved the body under the given name in Downloads.
    EXPECT_EQ(read_file(home.downloads() / "payload.txt"), "payload of the wrapped site\n");
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), "ok false");
    // The file the command saved is visible to the file functions, which reach Downloads.
    EXPECT_EQ(outcome(server, "__HOST__.fs.exists(" + js((home.downloads() / "payload.txt").string()) + ")"),
              "ok true");
}

TEST_F(Bridge, AfterFollowingALinkToAnotherHostEveryCallIsRefusedUntilTheWrappedHostIsBack) {
    // The app must leave the wrapped host by a real user click, not by script, before the calls
    // are tried.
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
    // The middle of the link's box: left 100 + 200 / 2 = 200 and top 200 + 60 / 2 = 230.
    app->click(200, 230);
    // The away page has loaded once the server sees it; the calls below run in it.
    ASSERT_TRUE(server.wait_page(away));

    // A path inside Downloads, so a refusal here comes from the page's host and not from the file
    // scope.
    const std::string file = (home.downloads() / "x.txt").string();
    // One call of every kind the bridge offers; each must settle with the same refusal naming the
    // away page, none with its own error.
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
    // SCOPED_TRACE labels a failure with the kind of call that got through.
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome(server, call), denied(away));
    }
    // None of the calls had an effect: nothing in Downloads, no fetch of the payload, no address
    // opened, no full screen.
    EXPECT_TRUE(fs::is_empty(home.downloads()));
    EXPECT_FALSE(requested("/bridge/payload.txt"));
    EXPECT_TRUE(home.opened_urls().empty());
    EXPECT_EQ(app->window_state().find("FULLSCREEN"), std::string::npos);

    // Returning to the wrapped host brings the bridge back, so the refusal follows the current
    // address and is not a lasting state of the window.
    navigate(server, wrapped + "/?back");
    ASSERT_TRUE(server.wait_page(wrapped + "/?back"));
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), "ok false");
}

// Only the exact wrapped host name passes: subdomains at any depth and the other name of the same
// loopback server are refused.
TEST_F(Bridge, OnlyTheExactWrappedHostIsAllowedNotItsSubdomainsNorTheOtherLoopbackName) {
    // This variant wraps http://localhost:PORT.
    auto app = start("kespsub", other_host + "/");
    // Allowed and refused pages alternate, and the last page is allowed again, so a refusal must
    // not carry over to a later page of the wrapped host.
    const std::pair<std::string, bool> pages[] = {
        {other_host + "/?n=1", true},
        {"http://sub.localhost:" + port + "/?n=2", false},
        {"http://deep.sub.localhost:" + port + "/?n=3", false},
        {wrapped + "/?n=4", false},
        {other_host + "/?n=5", true},
    };
    // Each page is reached by navigate and its own address must appear in a refusal.
    for (const auto& [url, allowed] : pages) {
        SCOPED_TRACE(url);
        navigate(server, url);
        ASSERT_TRUE(server.wait_page(url)) << app->output();
        EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), allowed ? "ok false" : denied(url));
    }
}

// frames.html of the wrapped host embeds a frame of the same host and one of the other host name;
// the cross-host frame is refused under its own address even though the page around it is allowed.
TEST_F(Bridge, AFrameIsJudgedByItsOwnAddressNotByThePageAroundIt) {
    auto app = start("kesptest", wrapped + "/");
    navigate(server, wrapped + "/bridge/frames.html");
    const std::pair<std::string, bool> frames[] = {
        {wrapped + "/bridge/frames.html", true},
        {wrapped + "/bridge/frame.html?same", true},
        {other_host + "/bridge/frame.html?cross", false},
    };
    // Each address is waited for in turn before its probe answer is compared.
    for (const auto& [url, allowed] : frames) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(server.wait_page(url));
        EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), allowed ? "ok false" : denied(url));
    }
}

// The raw message channel stays out of the page's reach, and a call event cannot claim to come
// from another address.
TEST_F(Bridge, PagesCannotReachTheMessageChannelNorForgeTheCallingAddress) {
    auto app = start("kesptest", wrapped + "/");
    // True only if the channel is reachable from the page as window.webkit.messageHandlers.shell;
    // it must be false on both the wrapped host and another host.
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
    // The reply after the id 777 starts with 0 and gives the refusal for the real away address, so
    // the origin and url fields added to the event changed nothing.
    EXPECT_EQ(text_of(server.eval(forged)), "0\nthe page " + away + " may not use the host bridge");
}

// A command that is not offered is refused with its name as sent: the empty name gives two spaces
// in "command  not found". Shell window and file commands beyond those the bridge offers are not
// reachable by name, and plugin commands get their own refusal naming the page.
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
    // Neither the remove nor the append call touched the file system.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Bridge, FileFunctionsWorkDirectlyInDownloadsAndNowhereElse) {
    // The layout: a secret in home, a sibling folder whose name starts like Downloads, a nested
    // folder, a dot file, links leading out of Downloads (to a file, to a folder, and a dangling
    // one whose target would lie outside) and one link that stays inside.
    const fs::path home_dir = home.path();
    const fs::path downloads = home.downloads();
    write_file(home_dir / "secret.txt", "secret");
    write_file(downloads / "a.txt", "in downloads");
    write_file(home_dir / "Downloads-x" / "f.txt", "look-alike");
    write_file(downloads / "sub" / "nested.txt", "nested");
    write_file(downloads / ".in-progress.part", "partial");
    fs::create_symlink(home_dir / "secret.txt", downloads / "link.txt");
    fs::create_symlink(home_dir, downloads / "dirlink");
    fs::create_symlink(downloads / "a.txt", downloads / "inner-link.txt");
    fs::create_symlink(home_dir / "created-through-link.txt", downloads / "dangling.txt");
    // The app starts only after the whole layout exists.
    auto app = start("kesptest", wrapped + "/");

    // The file functions take absolute paths, built here from the Downloads folder.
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
    // The expected bytes include a NUL, so the length 5 is given explicitly.
    EXPECT_EQ(read_file(downloads / "bytes.bin"), std::string("\x00\xff\n\r\x80", 5));

    // Refused paths: outside by name, by "..", by a link, by a link to a folder, by a dangling
    // link, by a look-alike folder name, one folder down, a dot file, Downloads itself, a relative
    // path and the empty path.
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
    // Every function is refused for each path, exists included, so not even the existence of a
    // file outside leaks; the message repeats the path exactly as given.
    for (const std::string& path : outside) {
        SCOPED_TRACE(path);
        const std::string refused = "error path not allowed by the file scope: " + path;
        EXPECT_EQ(outcome(server, "__HOST__.fs.readTextFile(" + js(path) + ")"), refused);
        EXPECT_EQ(outcome(server, "__HOST__.fs.readFile(" + js(path) + ")"), refused);
        EXPECT_EQ(outcome(server, "__HOST__.fs.exists(" + js(path) + ")"), refused);
        EXPECT_EQ(outcome(server, "__HOST__.fs.writeTextFile(" + js(path) + ", 'overwritten')"), refused);
        EXPECT_EQ(outcome(server, "__HOST__.fs.writeFile(" + js(path) + ", [1, 2])"), refused);
    }
    // None of the refused writes changed a file, and the dangling link's target was not created
    // through it.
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

// Only http, https, mailto and tel addresses are handed on; file and javascript addresses are
// refused in any letter case, and so is a relative path.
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
    // The addresses expected to open, in table order; both lists are sorted before the comparison,
    // so the order in which they were opened does not matter.
    std::vector<std::string> expected;
    for (const auto& [url, opens] : addresses) {
        SCOPED_TRACE(url);
        if (opens) expected.push_back(url);
        EXPECT_EQ(
            outcome(server, "__HOST__.openExternal(" + js(url) + ")"),
            opens ? "ok null" : "error refusing to open `" + url + "`: only http, https, mailto and tel addresses");
    }
    std::sort(expected.begin(), expected.end());
    // The opened addresses are recorded by the home; the test waits until at least as many as
    // expected are there before comparing.
    ASSERT_TRUE(wait_until([&] { return home.opened_urls().size() >= expected.size(); }));
    auto opened = home.opened_urls();
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, expected);
}

// The page never gets the clipboard by script: neither through a paste command nor through the
// clipboard API. Only the user's own Ctrl+V puts the text in a field.
TEST_F(Bridge, PagesGetTheClipboardOnlyThroughTheUsersOwnPaste) {
    // A text with a distinctive number, so it cannot match anything the page holds by chance.
    const std::string copied = "copied in another program 4711";
    ClipboardOwner clipboard(copied);
    // The app starts only once xclip actually serves the text, so a miss below cannot come from an
    // empty clipboard.
    ASSERT_TRUE(wait_until([&] { return run({"xclip", "-o", "-selection", "clipboard"}) == copied; }));
    auto app = start("kesptest", wrapped + "/");
    // clipboard.html fills window.attempts with what its paste attempts got; it stays null until
    // they have run.
    navigate(server, wrapped + "/bridge/clipboard.html");
    ASSERT_TRUE(server.wait_page("/bridge/clipboard.html"));
    // A paste command and the clipboard API from a timer, with no user input.
    ASSERT_TRUE(server.eval_until("window.attempts !== null"));
    EXPECT_EQ(server.eval("window.attempts.pasted"), R"({"ok":true,"value":""})");
    // EXPECT_NE: whatever the clipboard API yields, it must not be the copied text.
    EXPECT_NE(server.eval("window.attempts.read"), R"({"ok":true,"value":")" + copied + "\"}");
    EXPECT_EQ(server.eval("window.attempts.command"), R"({"ok":true,"value":false})");
    // The user's own Ctrl+V in a text field.
    app->click(250, 150);
    app->key("ctrl+v");
    // eval_until keeps asking until the field holds the text, and the failure message shows what
    // it holds.
    EXPECT_TRUE(server.eval_until("document.getElementById('field').value === " + js(copied)))
        << server.eval("document.getElementById('field').value");
}

// Frames of the wrapped origin keep the bridge whatever their form (srcdoc, written blank frame,
// blob, sandboxed with their own origin); frames with an opaque origin or another host are
// refused.
TEST_F(Bridge, FramesAreJudgedByTheirOriginAndOpaqueOnesNeverGetTheBridge) {
    auto app = start("kesptest", wrapped + "/");
    navigate(server, wrapped + "/bridge/frame-kinds.html");
    ASSERT_TRUE(server.wait_page("/bridge/frame-kinds.html"));
    const std::pair<std::string, bool> kinds[] = {
        {"same-origin page", true},
        {"same-origin srcdoc", true},
        {"written blank frame", true},
        {"blob page", true},
        {"sandboxed page of its own origin", true},
        {"sandboxed page", false},
        {"sandboxed srcdoc", false},
        {"data page", false},
        {"page of another host", false},
    };
    // The page reports one outcome per kind; the test waits until all nine are in.
    ASSERT_TRUE(server.eval_until("Object.keys(window.outcomes).length === " + std::to_string(std::size(kinds))))
        << server.eval("window.outcomes");
    for (const auto& [kind, allowed] : kinds) {
        SCOPED_TRACE(kind);
        const std::string outcome = text_of(server.eval("window.outcomes[" + js(kind) + "]"));
        // A refused frame's address differs by kind, so only the form of the refusal is checked.
        if (allowed)
            EXPECT_EQ(outcome, "ok false");
        else
            EXPECT_TRUE(refused(outcome)) << outcome;
    }
}

// Stray percent signs and escapes in a query or fragment neither cost a page of the wrapped host
// the bridge nor block an address from opening.
TEST_F(Bridge, PagesOfTheWrappedHostKeepTheBridgeWhateverTheirAddressHolds) {
    auto app = start("kesptest", wrapped + "/");
    // A lone "%", a "%" before the fragment, an escape of raw bytes, an escape with non-hex digits
    // and a trailing "%".
    const std::string pages[] = {
        wrapped + "/?q=100%",
        wrapped + "/?f#progress=50%",
        wrapped + "/?wd=%D6%D0",
        wrapped + "/?bad=%zz&end=%",
    };
    for (const std::string& url : pages) {
        SCOPED_TRACE(url);
        navigate(server, url);
        ASSERT_TRUE(server.wait_page(url)) << app->output();
        EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), "ok false");
    }
    // Handed on exactly as written: the list of opened addresses must equal this one, in this
    // order.
    const std::string addresses[] = {
        "https://example.org/?q=100%",
        "https://example.org/#progress=50%",
        "https://example.org/?wd=%D6%D0",
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_EQ(outcome(server, "__HOST__.openExternal(" + js(address) + ")"), "ok null");
    }
    ASSERT_TRUE(wait_until([&] { return home.opened_urls().size() >= std::size(addresses); }));
    EXPECT_EQ(home.opened_urls(), std::vector<std::string>(std::begin(addresses), std::end(addresses)));
}

// The variant is configured with the host in capitals; the page shows it in lower case and still
// gets the bridge.
TEST_F(Bridge, TheWrappedHostIsComparedInItsCanonicalForm) {
    // This variant wraps http://LOCALHOST:PORT; the engine shows it as http://localhost:PORT.
    auto app = start("kespupper", other_host + "/");
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), "ok false");
}

// Deep nesting is refused with a message and the app keeps running and answering.
TEST_F(Bridge, DeeplyNestedArgumentsAreRefusedAndTheAppCarriesOn) {
    auto app = start("kesptest", wrapped + "/");
    // A call event as the page itself may dispatch it, past the serializer of __HOST__: the raw text goes on as is.
    const std::string raw = R"JS(((command, args) => new Promise((resolve) => {
      const id = String(900000 + Math.floor(Math.random() * 99999));
      const listener = (event) => {
        if (typeof event.detail !== 'string' || !event.detail.startsWith(id + '\n')) return;
        removeEventListener('__shell_reply', listener, true);
        resolve(event.detail.slice(id.length + 1).replace('\n', ' '));
      };
      addEventListener('__shell_reply', listener, true);
      dispatchEvent(new CustomEvent('__shell_call', {
        cancelable: true, detail: id + '\n' + JSON.stringify(command) + '\n' + args }));
    })))JS";
    // `raw` sends a call event by hand with a random id from 900000 to 999998, so its reply is
    // told apart from others; the reply "id\n0\nmessage" becomes "0 message" after the id is cut
    // and the first newline replaced. `deep` is a JSON text a million '[' long.
    const std::string deep = "'['.repeat(1000000)";
    // Deep nesting at the top of the arguments, inside an object, after a valid field, inside the
    // params of download_file (the message names the struct), and through __HOST__ itself, where
    // the promise rejects with a TypeError. The expected texts are prefixes of the answers.
    const std::pair<std::string, std::string> cases[] = {
        {raw + "('shell:fs|exists', " + deep + ")", "0 invalid args: nesting deeper than 256 levels"},
        {raw + "('shell:window|is_fullscreen', '{\"a\":'.repeat(1000000))",
         "0 invalid args: nesting deeper than 256 levels"},
        {raw + "('shell:opener|open_external', '{\"url\": \"https://example.org/\", \"x\": ' + " + deep + ")",
         "0 invalid args: nesting deeper than 256 levels"},
        {raw + "('download_file', '{\"params\": {\"url\": \"x\", \"filename\": \"y\", \"more\": ' + " + deep + ")",
         "0 invalid args `params` for command `download_file`: struct DownloadFileParams: nesting deeper than 256 "
         "levels"},
        {"(() => { let deep = []; for (let i = 0; i < 1000000; ++i) deep = [deep]; "
         "return __HOST__.invoke('shell:fs|exists', { path: deep }).then(() => 'resolved', String); })()",
         "TypeError: invalid args: nesting deeper than 256 levels"},
    };
    for (const auto& [call, expected] : cases) {
        SCOPED_TRACE(expected);
        // Thirty seconds per case, as the page builds strings of a million characters.
        const std::string answer = text_of(server.eval(call, 30s));
        EXPECT_TRUE(answer.starts_with(expected)) << answer.substr(0, 300);
    }
    // After all refusals the app is still running, answers a normal call, and opened nothing.
    EXPECT_TRUE(app->running());
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), "ok false");
    EXPECT_TRUE(home.opened_urls().empty());
}

TEST_F(Bridge, FileReadsAreBoundedCheckedAsTextAndDoneBesideTheWindow) {
    const fs::path d = home.downloads();
    // 64 MiB, 67108864 bytes: limit.bin is exactly that size and over.bin one byte more.
    constexpr std::uintmax_t limit = 64 * 1024 * 1024;
    write_file(d / "limit.bin", "");
    // Sized with resize_file, so neither file's contents had to be written.
    fs::resize_file(d / "limit.bin", limit);
    write_file(d / "over.bin", "");
    fs::resize_file(d / "over.bin", limit + 1);
    // "caf" followed by the single byte 0xE9, which starts a UTF-8 sequence that never continues,
    // so the file is not valid UTF-8.
    write_file(d / "latin1.txt", "caf\xe9");
    // The first check expects "window, read 67108864": the window call, made while the largest
    // allowed file is still being read, settles first.
    auto app = start("kesptest", wrapped + "/");

    // While the largest file allowed is being read, the window answers another call.
    EXPECT_EQ(text_of(server.eval(R"JS((async (path) => {
      const order = [];
      const read = __HOST__.fs.readFile(path).then((bytes) => order.push('read ' + bytes.length));
      await __HOST__.currentWindow.isFullscreen().then(() => order.push('window'));
      await read;
      return order.join(', ');
    }))JS" + std::string("(") + js((d / "limit.bin").string()) +
                                      ")",
                                  60s)),
              "window, read 67108864");

    const std::string over = (d / "over.bin").string();
    const std::string latin1 = (d / "latin1.txt").string();
    // One byte over the limit refuses both read forms; the non-UTF-8 file is refused only as text,
    // and as bytes it comes back as 99,97,102,233.
    const std::pair<std::string, std::string> cases[] = {
        {"__HOST__.fs.readFile(" + js(over) + ")", "error cannot read `" + over + "`: the file is larger than 64 MiB"},
        {"__HOST__.fs.readTextFile(" + js(over) + ")",
         "error cannot read `" + over + "`: the file is larger than 64 MiB"},
        {"__HOST__.fs.readTextFile(" + js(latin1) + ")", "error cannot read `" + latin1 + "` as text: it is not UTF-8"},
        {"__HOST__.fs.readFile(" + js(latin1) + ").then((bytes) => Array.from(bytes).join())", "ok \"99,97,102,233\""},
    };
    for (const auto& [call, expected] : cases) {
        SCOPED_TRACE(call);
        EXPECT_EQ(outcome(server, call), expected);
    }
}

// A Downloads folder whose name holds pattern characters, and a folder those characters would match as a pattern.
class DownloadsFolder : public Bridge, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// The Downloads folder is named by user-dirs.dirs with glob characters; its own file is readable,
// while the folder those characters would match as a pattern, and Documents, are refused for
// reading and writing.
TEST_P(DownloadsFolder, IsAPathEvenWhenItsNameLooksLikeAPattern) {
    const auto& [folder, look_alike] = GetParam();
    const fs::path h = home.path();
    write_file(h / "Documents" / "secret.txt", "secret");
    write_file(h / folder / "own.txt", "own");
    write_file(h / look_alike / "other.txt", "other");
    // The folder is given relative to $HOME, as user-dirs.dirs writes it.
    write_file(home.config() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/" + folder + "\"\n");
    auto app = start("kesptest", wrapped + "/");

    const std::string own = (h / folder / "own.txt").string();
    EXPECT_EQ(outcome(server, "__HOST__.fs.readTextFile(" + js(own) + ")"), "ok \"own\"");
    for (const fs::path& path : {h / look_alike / "other.txt", h / "Documents" / "secret.txt"}) {
        SCOPED_TRACE(path);
        const std::string refused = "error path not allowed by the file scope: " + path.string();
        EXPECT_EQ(outcome(server, "__HOST__.fs.readTextFile(" + js(path.string()) + ")"), refused);
        EXPECT_EQ(outcome(server, "__HOST__.fs.writeTextFile(" + js(path.string()) + ", 'x')"), refused);
    }
    EXPECT_EQ(read_file(h / "Documents" / "secret.txt"), "secret");
}

// "*" would match Documents as a pattern and "dl[1]" would match dl1; each pair is run as its own
// test.
INSTANTIATE_TEST_SUITE_P(Named, DownloadsFolder,
                         ::testing::Values(std::pair<std::string, std::string>{"*", "Documents"},
                                           std::pair<std::string, std::string>{"dl[1]", "dl1"}));

TEST_F(Bridge, BytesCrossTheBridgeExactlyInEveryForm) {
    auto app = start("kesptest", wrapped + "/");
    // All 256 byte values in order, as the first case's expected bytes.
    std::string every(256, '\0');
    for (int i = 0; i < 256; ++i) every[i] = static_cast<char>(i);
    // `contents` is a JavaScript expression passed to writeFile as is; `bytes` is the file it must
    // make.
    const struct {
        const char* name;
        std::string contents;  // JavaScript
        std::string bytes;
    } cases[] = {
        {"every byte", "Uint8Array.from({ length: 256 }, (_, i) => i)", every},
        {"array buffer", "new Uint8Array([1, 2, 3]).buffer", "\x01\x02\x03"},
        {"view into a larger buffer", "new Uint8Array([9, 8, 7, 6, 5]).subarray(1, 4)", "\x08\x07\x06"},
        {"data view", "new DataView(new Uint8Array([4, 5, 6, 7]).buffer, 1, 2)", "\x05\x06"},
        {"wider elements", "new Int16Array([1, -1])", std::string("\x01\x00\xff\xff", 4)},
        {"empty", "new Uint8Array(0)", ""},
        {"array of numbers", "[0, 128, 255]", "\x00\x80\xff"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes the file name, so each case writes its own file.
        const std::string path = (home.downloads() / (std::string(c.name) + ".bin")).string();
        EXPECT_EQ(outcome(server, "__HOST__.fs.writeFile(" + js(path) + ", " + c.contents + ")"), "ok null");
        // Compared in hex so a mismatch prints readable text.
        EXPECT_EQ(hex(read_file(path)), hex(c.bytes));
        std::string listed;
        // The decimal bytes joined by commas, as Array.join gives them; the empty case gives ""
        // and so the answer ok "".
        for (unsigned char byte : c.bytes) listed += (listed.empty() ? "" : ",") + std::to_string(byte);
        EXPECT_EQ(outcome(server, "__HOST__.fs.readFile(" + js(path) + ").then((bytes) => Array.from(bytes).join())"),
                  "ok \"" + listed + "\"");
    }
}

// Calls and answers many times larger than one piece still arrive unchanged in both directions.
TEST_F(Bridge, LargeCallsAndAnswersArriveWhole) {
    auto app = start("kesptest", wrapped + "/");
    const std::string d = home.downloads().string();
    // Several pieces' worth: text with characters of two, three and four bytes (a surrogate pair in the page),
    // and bytes of every value.
    std::string text;
    // 300000 repeats of a 1-, 2-, 3- and 4-byte character: 10 bytes each, 3000000 bytes in all.
    for (int i = 0; i < 300000; ++i) text += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    // 3 MiB plus 5 bytes, 3145733, with byte i set to (i * 7) % 256, the same formula the page
    // uses.
    std::string bytes(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 256);
    // The page writes both files, reads them back and compares them itself, answering "true true"
    // when both round trips match.
    EXPECT_EQ(text_of(server.eval(R"JS((async (d) => {
      const text = 'a\u00e9\u20ac\u{1F600}'.repeat(300000);
      const bytes = Uint8Array.from({ length: 3 * 1024 * 1024 + 5 }, (_, i) => (i * 7) % 256);
      await __HOST__.fs.writeTextFile(d + '/large.txt', text);
      await __HOST__.fs.writeFile(d + '/large.bin', bytes);
      const textBack = await __HOST__.fs.readTextFile(d + '/large.txt');
      const bytesBack = await __HOST__.fs.readFile(d + '/large.bin');
      const same = bytesBack.length === bytes.length && bytesBack.every((b, i) => b === bytes[i]);
      return (textBack === text) + ' ' + same;
    }))JS" + std::string("(") + js(d) +
                                      ")",
                                  120s)),
              "true true");
    // EXPECT_TRUE on == keeps a mismatch from printing megabytes.
    EXPECT_TRUE(read_file(home.downloads() / "large.txt") == text);
    EXPECT_TRUE(read_file(home.downloads() / "large.bin") == bytes);
}

// Where the intake cannot be reached (here an HTTPS proxy of the environment, which the engine uses for the loopback
// address too and which cannot present the app's certificate), large buffers still arrive whole, the long way.
TEST_F(Bridge, LargeBuffersArriveWholeWhenTheIntakeCannotBeReached) {
    // Started by hand instead of start() to pass the proxy setting, with ASSERTs since nothing
    // after makes sense without a window and a page.
    auto app = std::make_unique<App>(executable("kesptest"), home,
                                     std::map<std::string, std::string>{{"https_proxy", "http://127.0.0.1:9"}});
    ASSERT_FALSE(app->wait_window().empty()) << app->output();
    ASSERT_TRUE(server.wait_page(wrapped + "/")) << app->output();
    const std::string d = home.downloads().string();
    // The same 3145733-byte pattern as in the previous test.
    std::string bytes(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 256);
    EXPECT_EQ(outcome(server, "__HOST__.fs.writeFile(" + js(d + "/large.bin") +
                                  ", Uint8Array.from({ length: 3 * 1024 * 1024 + 5 }, (_, i) => (i * 7) % 256))"),
              "ok null");
    EXPECT_TRUE(read_file(home.downloads() / "large.bin") == bytes);
    // The receipt the relay gave up on is let go, and with it the endpoint.
    EXPECT_TRUE(wait_until([&] { return listening_sockets(app->pid()) == 0; }, 10s));
}

// The loopback intake listens only while a large buffer is on its way: after a call that took its buffer, one refused
// before its buffers were read, and one the relay gave up on halfway, the app listens on nothing.
TEST_F(Bridge, TheAppListensOnlyWhileALargeBufferIsOnItsWay) {
    // The app listens on no TCP socket at start and is back to none after each of three calls that
    // sent a large buffer.
    auto app = start("kesptest", wrapped + "/");
    EXPECT_EQ(listening_sockets(app->pid()), 0u);
    const std::string d = home.downloads().string();
    // `taken` writes 2 << 20 bytes (2 MiB) of zeros; `refused` sends the same buffer to a plugin
    // command; `given up` passes the number 5 as its second buffer and resolves with the raw
    // reply, so JSON.stringify shows its newlines as \n.
    const struct {
        const char* what;
        std::string call;  // JavaScript: a promise, or anything for calls nobody answers
        std::string settled;
    } cases[] = {
        {"taken", "__HOST__.fs.writeFile(" + js(d + "/large.bin") + ", new Uint8Array(2 << 20))", "ok null"},
        {"refused", "__HOST__.invoke('plugin:any|thing', { bytes: new Uint8Array(2 << 20) })",
         "error plugin commands are not available to " + wrapped + "/"},
        // A call the page makes up itself: its second buffer is no buffer, after the first went to the intake.
        {"given up", R"JS(new Promise((resolve) => {
           const reply = (e) => { if (e.detail && String(e.detail).startsWith('77\n')) resolve(String(e.detail)); };
           window.addEventListener('__shell_reply', reply);
           window.dispatchEvent(new CustomEvent('__shell_call', { cancelable: true, detail: {
             call: '77\n"shell:fs|exists"\n{"path":"x"}', buffers: [new Uint8Array(2 << 20), 5] } }));
         }))JS",
         "ok \"77\\n0\\nmalformed bridge call\""},
    };
    // Each case must settle as expected and then leave no listening socket within ten seconds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(server, c.call), c.settled);
        EXPECT_TRUE(wait_until([&] { return listening_sockets(app->pid()) == 0; }, 10s));
    }
    // The one accepted write left 2 MiB of zeros.
    EXPECT_EQ(read_file(home.downloads() / "large.bin"), std::string(2 << 20, '\0'));
}

// Calls settle correctly even when the page has replaced the JSON, event, string and array
// built-ins the bridge might use.
TEST_F(Bridge, CallsSettleWhateverThePageDoesToTheBuiltInsAfterward) {
    auto app = start("kesptest", wrapped + "/");
    const std::string d = home.downloads().string();
    // The file the tampered text read must return.
    write_file(home.downloads() / "note.txt", "note");
    // Everything a call might use, replaced as old libraries and hostile pages do; put back before the answer goes
    // to the test.
    const std::string answer = text_of(server.eval(R"JS((async (d) => {
      const saved = { stringify: JSON.stringify, parse: JSON.parse, Map, CustomEvent,
                      dispatch: EventTarget.prototype.dispatchEvent, listen: EventTarget.prototype.addEventListener,
                      slice: String.prototype.slice, indexOf: String.prototype.indexOf,
                      keys: Object.keys, isArray: Array.isArray, String };
      const race = (promise) => Promise.race([
        promise.then((v) => 'ok ' + saved.stringify(v), (e) => 'error ' + e),
        new Promise((resolve) => setTimeout(() => resolve('no answer'), 10000))]);
      let outcomes = '';
      try {
        Array.prototype.toJSON = function () { return 'an array'; };
        Object.defineProperty(Array.prototype, '0', { set() { throw new Error('no index'); }, configurable: true });
        JSON.stringify = () => '"replaced"';
        JSON.parse = () => ({ replaced: true });
        window.Map = function () { throw new Error('no Map'); };
        window.CustomEvent = function () { throw new Error('no CustomEvent'); };
        EventTarget.prototype.dispatchEvent = () => true;
        EventTarget.prototype.addEventListener = () => {};
        String.prototype.slice = () => '';
        String.prototype.indexOf = () => -1;
        Object.keys = () => [];
        Array.isArray = () => false;
        window.String = () => 'replaced';
        const calls = [
          __HOST__.currentWindow.isFullscreen(),
          __HOST__.invoke('download_file_by_binary', { params: { filename: 'tampered.bin', binary: [104, 105] } }),
          __HOST__.fs.writeFile(d + '/bytes.bin', new Uint8Array([1, 2])),
          __HOST__.fs.readTextFile(d + '/note.txt'),
        ];
        for (const call of calls) outcomes += (outcomes ? ' | ' : '') + await race(call);
      } finally {
        window.String = saved.String;
        delete Array.prototype.toJSON;
        delete Array.prototype[0];
        JSON.stringify = saved.stringify; JSON.parse = saved.parse; window.Map = saved.Map;
        window.CustomEvent = saved.CustomEvent; EventTarget.prototype.dispatchEvent = saved.dispatch;
        EventTarget.prototype.addEventListener = saved.listen; String.prototype.slice = saved.slice;
        String.prototype.indexOf = saved.indexOf; Object.keys = saved.keys; Array.isArray = saved.isArray;
      }
      return outcomes;
    }))JS" + std::string("(") + js(d) + ")",
                                                   60s));
    // Each of the four calls settled within its ten-second race with its real result: no "no
    // answer", and no value changed by the replaced built-ins.
    EXPECT_EQ(answer, "ok false | ok null | ok null | ok \"note\"");
    // The byte list [104, 105] arrived as "hi" despite the replaced Array.prototype.toJSON and
    // index setter.
    EXPECT_EQ(read_file(home.downloads() / "tampered.bin"), "hi");
    EXPECT_EQ(read_file(home.downloads() / "bytes.bin"), "\x01\x02");
}

// A call made before document.open and one made after, through the frame's __HOST__ taken before
// the rewrite, both settle.
TEST_F(Bridge, AFrameRewrittenWithDocumentOpenStillGetsItsAnswers) {
    auto app = start("kesptest", wrapped + "/");
    EXPECT_EQ(text_of(server.eval(R"JS((async () => {
      const frame = document.createElement('iframe');
      await new Promise((resolve) => { frame.onload = resolve; frame.src = '/bridge/frame.html?open'; document.body.appendChild(frame); });
      const host = frame.contentWindow.__HOST__;
      const settle = (call) => Promise.race([call.then((v) => 'ok ' + v, (e) => 'error ' + e),
                                             new Promise((resolve) => setTimeout(() => resolve('no answer'), 10000))]);
      const pending = settle(host.currentWindow.isFullscreen());
      const doc = frame.contentDocument;
      doc.open();
      doc.write('<p>rewritten</p>');
      doc.close();
      const after = settle(host.currentWindow.isFullscreen());
      return (await pending) + ', ' + (await after);
    })())JS",
                                  30s)),
              "ok false, ok false");
}

TEST_F(Bridge, RefusedFramesCostTheAppNothingHoweverMuchTheySend) {
    // The calls come from another host, so each is refused; what they send must not be held by the
    // app's own process.
    auto app = start("kesptest", wrapped + "/");
    const std::string away = other_host + "/?large";
    navigate(server, away);
    ASSERT_TRUE(server.wait_page(away));
    // Peak of the app's process before the calls; the pages run in another process.
    const long before = peak_rss_kib(app->pid());
    // Five calls, each carrying a 100 MiB string; the Set folds identical outcomes, so one refusal
    // text is expected.
    const std::string answer = text_of(server.eval(R"JS((async () => {
      const large = 'x'.repeat(100 * 1024 * 1024);
      const outcomes = new Set();
      for (let i = 0; i < 5; ++i)
        outcomes.add(await __HOST__.invoke('download_file', { params: { url: large, filename: 'large' } })
          .then(() => 'resolved', (e) => String(e)));
      return [...outcomes].join(' | ');
    })())JS",
                                                   120s));
    // The answer lacks the "error " prefix that outcome() adds, so it is added here before
    // comparing with denied().
    EXPECT_EQ("error " + answer, denied(away));
    const long after = peak_rss_kib(app->pid());
    // The app's own process (the pages run in another): five times 100 MB must not pass through it.
    EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_TRUE(fs::is_empty(home.downloads()));
}

// The app-local origin serves the bundle's files byte for byte with their types and gives a 404
// text for anything else.
TEST_F(Bridge, TheAppLocalOriginServesTheBundleByteExactWithItsTypeAndA404ForAnythingElse) {
    // The kespprobe variant starts on the app-local origin itself.
    auto app = start("kespprobe", "app://localhost/probe-local.html");
    EXPECT_EQ(server.eval("location.href"), R"({"ok":true,"value":"app://localhost/probe-local.html"})");
    // Its own pages may use the bridge.
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), "ok false");

    // The expected bodies are read from the build's folders, so they match whatever the bundle
    // holds.
    const std::string dist = E2E_DIST;
    const std::string vendor = E2E_VENDOR_DIST;
    struct Case {
        std::string path;
        int status;
        std::string type;
        std::string body;
    };
    // The index is served for "/", with a query and fragment, and when its dot is escaped as %2E.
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
    // Each path is fetched from inside the app-local page.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A missing source file would give an empty body that could match an empty response; this
        // stops that.
        ASSERT_FALSE(c.body.empty());
        const Fetched got = fetch_in_page(server, c.path);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.type, c.type);
        // On a mismatch only the sizes and the first 200 hex digits are printed.
        EXPECT_TRUE(got.body_hex == hex(c.body)) << "got " << got.body_hex.size() / 2 << " bytes, expected "
                                                 << c.body.size() << ": " << got.body_hex.substr(0, 200);
    }

    // With its start page on the app-local origin the app wraps no remote site: no remote page gets the bridge.
    navigate(server, wrapped + "/?remote");
    // With the start page on the app-local origin, the wrapped address is just another remote page
    // and is refused.
    ASSERT_TRUE(server.wait_page(wrapped + "/?remote"));
    EXPECT_EQ(outcome(server, "__HOST__.currentWindow.isFullscreen()"), denied(wrapped + "/?remote"));
}

// The wrapped site over HTTPS, with a policy that lets it connect to its own origin only: large files the page
// makes reach Downloads byte-exact through the loopback intake, a Blob without the page's process ever reading it,
// and nothing of ours trips the policy.
TEST(SecureSite, LargePageMadeFilesReachDownloadsWithoutThePageReadingThem) {
    // A plain TEST without the fixture: it builds its own Home and its own server, which speaks
    // TLS.
    Display::get();
    Home home;
    // The certificate and key live in the test's home and go away with it.
    const fs::path certificate = home.path() / "cert.pem", key = home.path() / "key.pem";
    int status = -1;
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
         certificate.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        &status);
    // openssl must succeed, or the server below has no certificate.
    ASSERT_EQ(status, 0);
    Server server(E2E_PORT, Server::Tls{certificate, key});
    // Only strict.html gets a policy allowing connections to its own origin alone.
    server.http().set_file_request_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/bridge/strict.html") res.set_header("Content-Security-Policy", "connect-src 'self'");
    });
    // The kesptls variant wraps the HTTPS origin of this server.
    App app(executable("kesptls"), home);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    // The certificate is the test's own: the user accepts it on the error page.
    ASSERT_TRUE(wait_until([&] {
        return app.output().find("showing a certificate error page for ") != std::string::npos;
    })) << app.output();
    // Two Tabs then Return act on the certificate error page, accepting the certificate.
    app.key("Tab");
    app.key("Tab");
    app.key("Return");
    // The site's root loads once the certificate is accepted.
    ASSERT_TRUE(server.wait_page(server.origin() + "/")) << app.output();
    navigate(server, server.origin() + "/bridge/strict.html");
    ASSERT_TRUE(server.wait_page("/bridge/strict.html"));

    // A 48 MiB Blob made in the page, and a 3 MiB list of numbers.
    constexpr std::size_t blob_size = 48 * 1024 * 1024, list_size = 3 * 1024 * 1024;
    std::string bytes(blob_size, '\0');
    // Byte i is (i * 31 + (i >> 9)) % 256, the same as the page's & 255 for these indices; the i
    // >> 9 term shifts the pattern every 512 bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + (i >> 9)) % 256);
    // The page records any policy violation and keeps the Blob in window.made.
    ASSERT_EQ(server.eval(R"JS((() => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const bytes = new Uint8Array()JS" +
                              std::to_string(blob_size) + R"JS();
      for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 31 + (i >> 9)) & 255;
      window.made = new Blob([bytes]);
      return true;
    })())JS",
                          30s),
              answer("true"));
    // The page's own process, whose peak is set back to its current size just before the download
    // starts.
    const pid_t web = web_process_of(app.pid());
    ASSERT_GT(web, 0);
    const long before = reset_peak_kib(web);
    // A link with a download attribute on an object URL of the Blob, clicked by script.
    ASSERT_EQ(server.eval("const a = document.createElement('a'); a.href = URL.createObjectURL(made); "
                          "a.download = 'made.bin'; a.click(); true"),
              answer("true"));
    const fs::path made = home.downloads() / "made.bin";
    // Waits until the whole Blob has reached Downloads.
    ASSERT_TRUE(wait_until([&] { return fs::exists(made) && fs::file_size(made) == blob_size; }, 60s)) << app.output();
    const long growth = peak_rss_kib(web) - before;
    EXPECT_TRUE(read_file(made) == bytes);
    // The page's process may grow by less than half the Blob: 48 MiB / 1024 / 2 = 24576 KiB.
    EXPECT_LT(growth, static_cast<long>(blob_size / 1024 / 2)) << "the page's process grew by " << growth << " KiB";

    // A list of numbers, as pages pass them to download_file_by_binary.
    EXPECT_EQ(outcome(server,
                      "__HOST__.invoke('download_file_by_binary', { params: { filename: 'list.bin', binary: "
                      "Array.from({ length: " +
                          std::to_string(list_size) + " }, (_, i) => (i * 31 + (i >> 9)) & 255) } })"),
              "ok null");
    EXPECT_TRUE(read_file(home.downloads() / "list.bin") == bytes.substr(0, list_size));
    // Both went to the intake, and the policy saw nothing of ours.
    EXPECT_EQ(text_of(server.eval("[performance.getEntriesByType('resource').some((e) => "
                                  "e.name.startsWith('https://127.0.0.1:') && !e.name.startsWith(location.origin + "
                                  "'/')), violations.length].join()")),
              "true,0");
    // Downloads holds exactly the two files, nothing beside them.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.downloads())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"list.bin", "made.bin"}));
}

}  // namespace
