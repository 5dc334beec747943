// Downloads in the real app: the two commands a page calls through the bridge, and the downloads the engine starts by
// itself. Files land in Downloads whole or not at all, never in place of anything, with the start, progress, success
// and failure notices in the page in the language of LANG; quitting or a crash leaves nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <regex>

#include "events.hpp"

using namespace events;

namespace {

// A body large enough to be seen half-way: the slow responses send half of it, then wait for the test.
const std::string& slow_body() {
    static const std::string body = [] {
        std::string bytes(4 << 20, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
        return bytes;
    }();
    return body;
}

const std::string table_csv = "name,value\nalpha,1\nbeta,2\n";

// The responses the fixture files cannot give: attachments, form answers, bodies that wait, cookies. A server of its
// own on a free port of 127.0.0.1 (the wrapped host: the bridge and its cookies go by host, not port), reached as
// "localhost" for another host.
class Responses {
  public:
    Responses() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
        // One request per connection, so that stopping never waits for an idle client.
        server_.set_keep_alive_max_count(1);
        server_.Get("/attach", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", R"(attachment; filename="report.csv")");
            res.set_content(table_csv, "application/octet-stream");
        });
        server_.Get("/attach-unnamed", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment");
            res.set_content(table_csv, "application/octet-stream");
        });
        // Sent gzip-compressed whatever the client asked for, as some servers do.
        server_.Get("/compressed", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x4b\xcc\x4d\xd5\x29\x4b\xcc\x29"
                                        "\x4d\xe5\x4a\xcc\x29\xc8\x48\xd4\x31\xe4\x4a\x4a\x2d\x49\xd4\x31\xe2\x02\x00"
                                        "\x84\x3f\xa5\x20\x1a\x00\x00\x00",
                                        46),
                            "application/octet-stream");
        });
        // An export: the answer to a form's POST is a file made from what was posted.
        server_.Post("/export", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Content-Disposition", R"(attachment; filename="export.csv")");
            res.set_content("posted " + req.get_param_value("rows"), "application/octet-stream");
        });
        // Half the body, then the rest once the test opens the gate; `name` makes it an attachment, `chunked` hides
        // its size.
        server_.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.has_param("name"))
                res.set_header("Content-Disposition", "attachment; filename=\"" + req.get_param_value("name") + "\"");
            if (req.has_param("chunked")) {
                res.set_chunked_content_provider("application/octet-stream",
                                                 [this](size_t offset, httplib::DataSink& sink) {
                                                     if (offset == slow_body().size()) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     return send_slowly(offset, sink);
                                                 });
            } else {
                res.set_content_provider(
                    slow_body().size(), "application/octet-stream",
                    [this](size_t offset, size_t, httplib::DataSink& sink) { return send_slowly(offset, sink); });
            }
        });
        // Signing in: an HttpOnly, same-site-only cookie of the host the page was served as.
        server_.Get("/sign-in", [](const httplib::Request& req, httplib::Response& res) {
            const std::string host = req.get_header_value("Host");
            res.set_header("Set-Cookie", "session=secret-of-" + host.substr(0, host.find(':')) +
                                             "; HttpOnly; SameSite=Strict; Path=/");
            res.set_content("<!doctype html><script src=\"" + origin + "/probe.js\"></script><p>signed in</p>",
                            "text/html");
        });
        // What a signed-in user would see: the session it was sent.
        server_.Get("/account", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("account of " + req.get_header_value("Cookie"), "application/octet-stream");
        });
        server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            Request seen{req.method, req.path, "", req.body, {}};
            for (auto& [name, value] : req.headers) {
                std::string lower = name;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                seen.headers[lower] = value;
            }
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(seen));
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        wait_until([this] { return server_.is_running(); }, 10s);
    }

    ~Responses() {
        open_gate();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }

    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        gate_.notify_all();
    }

    void close_gate() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

  private:
    bool send_slowly(size_t offset, httplib::DataSink& sink) {
        const size_t half = slow_body().size() / 2;
        if (offset == half) {
            std::unique_lock lock(mutex_);
            if (!gate_.wait_for(lock, 60s, [this] { return open_; })) return false;
        }
        const size_t end = offset < half ? half : slow_body().size();
        return sink.write(slow_body().data() + offset, end - offset);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable gate_;
    bool open_ = false;
    std::vector<Request> requests_;
};

// The attributes of a link, as a JSON object.
std::string link(const std::string& href, const char* download = nullptr) {
    std::string out = "{ href: " + js(href);
    if (download) out += ", download: " + js(download);
    return out + " }";
}

bool is_temporary(const std::string& name) {
    return name.starts_with(".") && (name.ends_with(".part-download") || name.ends_with(".part-download.wkdownload"));
}

class Downloads : public EventPage {
  protected:
    // The hidden temporary files of downloads under way.
    std::vector<std::string> temporary_files() {
        std::vector<std::string> found;
        for (const auto& name : names_in(home.downloads()))
            if (is_temporary(name)) found.push_back(name);
        return found;
    }

    // Waits until `count` downloads have written half their body into temporary files (the engine writes beside the
    // file it was given, under that name and ".wkdownload").
    ::testing::AssertionResult wait_half_written(size_t count) {
        const bool found = wait_until([&] {
            std::map<std::string, std::uintmax_t> written;
            for (const auto& name : temporary_files()) {
                std::error_code ec;
                const std::uintmax_t size = fs::file_size(home.downloads() / name, ec);
                written[name.substr(0, name.find(".part-download"))] += ec ? 0 : size;
            }
            if (written.size() != count) return false;
            for (const auto& [name, size] : written)
                if (size < slow_body().size() / 2) return false;
            return true;
        });
        if (found) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "Downloads holds " << testing::PrintToString(names_in(home.downloads()));
    }

    // Calls download_file as a page of the wrapped site does, without waiting for the result.
    void call_download_file(const std::string& url, const std::string& filename) {
        ASSERT_EQ(value("__HOST__.invoke('download_file', { params: { url: " + js(url) + ", filename: " + js(filename) +
                        " } }), true"),
                  "true");
    }

    // Puts markup into the page and clicks its element with the id "target".
    void click_placed(const std::string& html) {
        auto [x, y] = point(value("(() => { const box = document.getElementById('links'); box.innerHTML = " + js(html) +
                                  "; const r = document.getElementById('target').getBoundingClientRect(); "
                                  "return [Math.round(r.left + r.width / 2), "
                                  "Math.round(r.top + r.height / 2)]; })()"));
        app->click(x, y);
    }

    Responses responses;
};

// ---- the commands ----

struct Language {
    const char* name;
    const char* lang;
    std::string start, success, failure;
};

const Language languages[] = {
    {"English", "en_US.UTF-8", start_notice, success_notice, "Download failed, please check your network connection~"},
    {"Chinese", "zh_CN.UTF-8", "开始下载中~", "下载成功，已保存到下载目录~", "下载失败，请检查你的网络连接~"},
};

void PrintTo(const Language& language, std::ostream* out) {
    *out << language.lang;
}

class DownloadNotices : public EventPage, public ::testing::WithParamInterface<Language> {
  protected:
    // Clicks a button of the page and waits for the outcome of the calls it made.
    std::string press_button(const std::string& id) {
        auto [x, y] = point(value("(() => { const r = document.getElementById(" + js(id) +
                                  ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                                  "Math.round(r.top + r.height / 2)]; })()"));
        app->click(x, y);
        std::string result;
        wait_until([&] {
            result = value("window.result");
            return result != "null" && result != "\"pending\"";
        });
        return result;
    }

    // Waits for `count` notices and returns them sorted: the downloads run at once, so their notices interleave.
    std::vector<std::string> notices(size_t count) {
        wait_until([&] { return toasts().size() >= count; });
        auto shown = toasts();
        std::sort(shown.begin(), shown.end());
        return shown;
    }
};

TEST_P(DownloadNotices, BothCommandsSaveIntoDownloadsAndEveryOutcomeIsNoticedInTheLanguageOfLang) {
    const Language& language = GetParam();
    start("kesptest", {{"LANG", language.lang}});
    visit(origin + "/events/downloads.html");

    EXPECT_EQ(press_button("both"), js("[null,null]"));
    std::vector<std::string> expected{language.start, language.start, language.success, language.success};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(notices(4), expected);
    EXPECT_EQ(names_in(home.downloads()), (std::vector<std::string>{"bytes.bin", "report.pdf"}));
    EXPECT_EQ(read_bytes(home.downloads() / "report.pdf"), fixture("report.pdf"));
    EXPECT_EQ(read_bytes(home.downloads() / "bytes.bin"), std::string("\x00\x01\x02\x7f\x80\xfd\xfe\xff", 8));

    // A fetch that fails shows the failure notice, rejects the call and leaves nothing behind.
    const std::string rejected = press_button("missing");
    EXPECT_TRUE(rejected.starts_with("\"rejected: ")) << rejected;
    expected.push_back(language.start);
    expected.push_back(language.failure);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(notices(6), expected);
    EXPECT_EQ(names_in(home.downloads()), (std::vector<std::string>{"bytes.bin", "report.pdf"}));
}

INSTANTIATE_TEST_SUITE_P(, DownloadNotices, ::testing::ValuesIn(languages),
                         [](const ::testing::TestParamInfo<Language>& info) { return info.param.name; });

class Commands : public Downloads {
  protected:
    void SetUp() override {
        Downloads::SetUp();
        start();
        visit(origin + "/events/page.html");
    }
};

TEST_F(Commands, WithoutANameFromThePageTheServersNameAndDecodedBytesAreSaved) {
    const struct {
        const char* what;
        std::string url;
        Expected expected;
    } cases[] = {
        {"a Content-Disposition name", responses.url("/attach"), saved("report.csv", table_csv)},
        {"the address's last segment", responses.url("/attach-unnamed?v=1"), saved("attach-unnamed", table_csv)},
        {"a gzip body", responses.url("/compressed"), saved("compressed", table_csv)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_outcome([&] { call_download_file(c.url, ""); }, c.expected);
    }
}

TEST_F(Commands, OnlyTheWrappedHostGetsTheSitesCookies) {
    // The user has signed in on the wrapped site and on another one, in this app.
    for (const char* host : {"127.0.0.1", "localhost"}) visit(responses.url("/sign-in", host));
    visit(origin + "/events/page.html");
    const std::string user_agent = value("navigator.userAgent");

    const struct {
        const char* host;
        std::string saved;
    } cases[] = {
        {"127.0.0.1", "account of session=secret-of-127.0.0.1"},
        // A page must not be able to save another site's signed-in pages and read them back.
        {"localhost", "account of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string name = std::string(c.host) + ".txt";
        ASSERT_EQ(value("__HOST__.invoke('download_file', { params: { url: " + js(responses.url("/account", c.host)) +
                        ", filename: " + js(name) + " } }).then(() => true)"),
                  "true");
        EXPECT_EQ(read_bytes(home.downloads() / name), c.saved);
    }
    const auto requests = responses.requests();
    const auto accounts = std::count_if(requests.begin(), requests.end(), [&](const Request& request) {
        // The user agent is the web view's, whichever host.
        const auto agent = request.headers.find("user-agent");
        return request.path == "/account" && agent != request.headers.end() && js(agent->second) == user_agent;
    });
    EXPECT_EQ(accounts, 2);
}

// ---- what the engine starts by itself ----

class EngineDownloads : public Downloads {
  protected:
    void SetUp() override {
        Downloads::SetUp();
        start();
    }
};

TEST_F(EngineDownloads, WhatTheEngineWouldDownloadIsSavedWithItsNotices) {
    const std::string notes = fixture("files/notes");
    const struct {
        const char* what;
        std::string page;
        std::function<void()> act;
        Expected expected;
    } cases[] = {
        {"an attachment", origin + "/events/page.html", [&] { click_link(link(responses.url("/attach"))); },
         saved("report.csv", table_csv)},
        {"an attachment without a name", origin + "/events/page.html",
         [&] { click_link(link(responses.url("/attach-unnamed"))); }, saved("attach-unnamed", table_csv)},
        {"a form's POST answered with a file", origin + "/events/page.html",
         [&] {
             click_placed("<form method=\"post\" action=\"" + responses.url("/export") +
                          "\"><input type=\"hidden\" name=\"rows\" value=\"1,2;3,4\">"
                          "<button id=\"target\" style=\"padding: 10px 40px\">Export</button></form>");
         },
         saved("export.csv", "posted 1,2;3,4")},
        // As saveAs(url) of a well-known library does for an address of the page's own host.
        {"a script's click on a detached download link", origin + "/events/page.html",
         [&] {
             ASSERT_EQ(value("(() => { const a = document.createElement('a'); a.href = '/events/files/notes'; "
                             "a.download = 'notes.txt'; a.rel = 'noopener'; "
                             "a.dispatchEvent(new MouseEvent('click')); return true; })()"),
                       "true");
         },
         saved("notes.txt", notes)},
        // On a page whose links the event script leaves to the engine.
        {"a download link", other_origin + "/events/page.html",
         [&] { click_link(link("/events/files/notes", "notes.txt")); }, saved("notes.txt", notes)},
        {"a blob link in the markup", origin + "/events/page.html",
         [&] {
             auto [x, y] = point(value(
                 "placeLink({ href: URL.createObjectURL(new Blob(['made by the page'])), download: 'made.txt' })"));
             app->click(x, y);
         },
         saved("made.txt", "made by the page")},
        {"a data link in the markup", origin + "/events/page.html",
         [&] { click_link(link("data:text/csv;charset=utf-8,a%2Cb%0A1%2C2", "table.csv")); },
         saved("table.csv", "a,b\n1,2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        visit(c.page);
        expect_outcome(c.act, c.expected);
    }
}

// ---- whole files only, and nothing replaced ----

TEST_F(EngineDownloads, AFileSavedUnderTheSameNameDuringADownloadIsKept) {
    visit(origin + "/events/page.html");
    const struct {
        const char* what;
        std::function<void()> start_download;
    } cases[] = {
        {"the engine's", [&] { click_link(link(responses.url("/slow?name=report.csv"))); }},
        {"download_file", [&] { call_download_file(responses.url("/slow"), "report.csv"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        responses.close_gate();
        const size_t shown = toasts().size();
        c.start_download();
        ASSERT_TRUE(wait_half_written(1));
        // Half the file has arrived: nothing, not even an empty file, holds its name yet.
        EXPECT_EQ(temporary_files(), names_in(home.downloads()));

        // An editor saves a file of that name meanwhile, the careful way: a temporary file renamed into place.
        std::ofstream(home.downloads() / ".report.csv.swp") << "the user's own";
        fs::rename(home.downloads() / ".report.csv.swp", home.downloads() / "report.csv");
        responses.open_gate();

        EXPECT_TRUE(wait_until([&] {
            const auto notices = toasts();
            return notices.size() >= shown + 2 && notices.back() == success_notice;
        })) << testing::PrintToString(toasts());
        EXPECT_EQ(names_in(home.downloads()), (std::vector<std::string>{"report-1.csv", "report.csv"}));
        EXPECT_EQ(read_bytes(home.downloads() / "report.csv"), "the user's own");
        EXPECT_TRUE(read_bytes(home.downloads() / "report-1.csv") == slow_body());
        for (const auto& name : names_in(home.downloads())) fs::remove(home.downloads() / name);
    }
}

TEST_F(EngineDownloads, ALongDownloadShowsItsProgressUntilItEnds) {
    visit(origin + "/events/page.html");
    const struct {
        const char* what;
        std::function<void()> start_download;
        std::string progress;  // a pattern of the notice
    } cases[] = {
        {"download_file, of a known size", [&] { call_download_file(responses.url("/slow"), "known.bin"); },
         "Downloading (49|50)%~"},
        {"the engine's, of an unknown size", [&] { click_link(link(responses.url("/slow?name=unknown.bin&chunked"))); },
         R"(Downloading 2\.0 MB~)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        responses.close_gate();
        const size_t shown = toasts().size();
        c.start_download();
        const std::regex progress(c.progress);
        EXPECT_TRUE(wait_until([&] {
            const auto notices = toasts();
            return notices.size() > shown + 1 && std::regex_match(notices.back(), progress);
        })) << testing::PrintToString(toasts());
        responses.open_gate();
        EXPECT_TRUE(wait_until([&] { return toasts().back() == success_notice; })) << testing::PrintToString(toasts());
        const auto notices = toasts();
        EXPECT_EQ(notices.at(shown), start_notice);
        for (size_t i = shown + 1; i + 1 < notices.size(); ++i) EXPECT_TRUE(notices[i].starts_with("Downloading "));
        for (const auto& name : names_in(home.downloads())) fs::remove(home.downloads() / name);
    }
}

// ---- quitting and crashing ----

// The tray's Quit, clicked over the session bus as a desktop's tray host would.
void quit_from_tray() {
    const std::string menu = "/org/ayatana/NotificationItem/kesptray/Menu";
    std::string id;
    ASSERT_TRUE(wait_until([&] {
        const std::string layout = run({"gdbus", "call", "--session", "--dest", "dev.kesp.traytest", "--object-path",
                                        menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
        std::smatch found;
        if (!std::regex_search(layout, found, std::regex(R"(\((\d+), \{[^{}]*'label': <'Quit'>)"))) return false;
        id = found[1];
        return true;
    }));
    int status = -1;
    run({"gdbus", "call", "--session", "--dest", "dev.kesp.traytest", "--object-path", menu, "--method",
         "com.canonical.dbusmenu.Event", "--", id, "clicked", "<int32 0>", "0"},
        &status);
    ASSERT_EQ(status, 0);
}

struct Quit {
    const char* name;
    const char* variant;
    std::function<void(App&)> quit;
};

void PrintTo(const Quit& quit, std::ostream* out) {
    *out << quit.name;
}

const Quit quits[] = {
    {"CtrlQ", "kesptest", [](App& app) { app.key("ctrl+q"); }},
    {"SIGTERM", "kesptest", [](App& app) { app.terminate(); }},
    {"TrayQuit", "kesptray", [](App&) { quit_from_tray(); }},
};

class Quitting : public Downloads, public ::testing::WithParamInterface<Quit> {};

TEST_P(Quitting, DuringDownloadsLeavesNothingBehind) {
    start(GetParam().variant);
    visit(origin + "/events/page.html");
    call_download_file(responses.url("/slow"), "fetched.bin");
    click_link(link(responses.url("/slow?name=engine.bin")));
    ASSERT_TRUE(wait_half_written(2));

    GetParam().quit(*app);
    EXPECT_EQ(app->wait_exit(), 0) << app->output();
    EXPECT_EQ(names_in(home.downloads()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, Quitting, ::testing::ValuesIn(quits),
                         [](const ::testing::TestParamInfo<Quit>& info) { return info.param.name; });

TEST_F(Downloads, WhatAKilledAppLeftIsRemovedAtTheNextStartAndNothingElse) {
    responses.close_gate();
    start();
    visit(origin + "/events/page.html");
    call_download_file(responses.url("/slow"), "fetched.bin");
    click_link(link(responses.url("/slow?name=engine.bin")));
    ASSERT_TRUE(wait_half_written(2));
    const auto left = temporary_files();

    // Files that are not the app's to remove: the user's, and the download of another instance still running.
    const std::string others[] = {"report.pdf", ".report.pdf.swp", ".report.pdf.part", "report.pdf.part-download"};
    for (const auto& name : others) std::ofstream(home.downloads() / name) << "mine";
    const std::string running = ".other.bin.0123456789abcdef.part-download";
    std::ofstream(home.downloads() / running) << "still being written";
    const int holder = ::open((home.downloads() / running).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    ::kill(-app->pid(), SIGKILL);
    EXPECT_EQ(app->wait_exit(), 128 + SIGKILL);
    app.reset();
    for (const auto& name : left) EXPECT_TRUE(fs::exists(home.downloads() / name)) << name;

    start();
    EXPECT_TRUE(wait_until([&] { return temporary_files() == std::vector<std::string>{running}; }))
        << testing::PrintToString(names_in(home.downloads()));
    for (const auto& name : others) EXPECT_EQ(read_bytes(home.downloads() / name), "mine") << name;
    ::close(holder);
}

// ---- the event script's own calls ----

TEST_F(EngineDownloads, TheEventScriptsFailedDownloadsLeaveNoUnhandledRejection) {
    visit(origin + "/events/rejections.html");
    // Every save fails: there is no Downloads folder.
    fs::remove_all(home.downloads());
    const std::string failure_notice = "Download failed, please check your network connection~";
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"a download link", [&] { click_link(link("/events/missing.pdf")); }},
        {"a blob of the page",
         [&] {
             ASSERT_EQ(value("(() => { const a = document.createElement('a'); "
                             "a.href = URL.createObjectURL(new Blob(['bytes'])); a.download = 'made.bin'; "
                             "a.click(); return true; })()"),
                       "true");
         }},
        {"a data address",
         [&] {
             ASSERT_EQ(value("(() => { const a = document.createElement('a'); a.href = 'data:text/plain,abcd'; "
                             "a.download = 'data.txt'; a.click(); return true; })()"),
                       "true");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t shown = toasts().size();
        c.act();
        EXPECT_TRUE(wait_until([&] { return toasts().size() >= shown + 2 && toasts().back() == failure_notice; }))
            << testing::PrintToString(toasts());
        // A call of the test's own that fails after it: once its rejection is in and one more task has run, the
        // page has heard of every earlier rejection, handled or not.
        EXPECT_EQ(value("__HOST__.invoke('download_file', { params: { url: location.origin + "
                        "'/events/missing.pdf', filename: 'later.pdf' } })"
                        ".catch(() => new Promise((resolve) => setTimeout(resolve, 0))).then(() => unhandled)"),
                  "[]");
    }
}

}  // namespace
