#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/invoke.hpp"
#include "shell/files.hpp"
#include "shell/http.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kesp::DownloadMessageKind;
using kesp::DownloadResult;

constexpr auto deadline = 20s;

bool wait_until(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The requests must reach the servers below directly, whatever proxy the machine is set up with.
class DirectConnections : public ::testing::Environment {
  public:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }
};
const auto* const direct_connections = ::testing::AddGlobalTestEnvironment(new DirectConnections);

// Deterministic bytes covering every byte value.
std::string payload(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return bytes;
}

// A small CSV file, and the same compressed as servers send it.
const std::string table_csv = "name,value\nalpha,1\nbeta,2\n";

std::vector<std::pair<std::string, std::string>> encoded_tables() {
    return {
        {"gzip",
         std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x4b\xcc\x4d\xd5\x29\x4b\xcc\x29\x4d\xe5\x4a\xcc"
                     "\x29\xc8\x48\xd4\x31\xe4\x4a\x4a\x2d\x49\xd4\x31\xe2\x02\x00\x84\x3f\xa5\x20\x1a\x00\x00\x00",
                     46)},
        {"deflate",
         std::string("\x78\x9c\xcb\x4b\xcc\x4d\xd5\x29\x4b\xcc\x29\x4d\xe5\x4a\xcc\x29\xc8\x48\xd4\x31\xe4\x4a"
                     "\x4a\x2d\x49\xd4\x31\xe2\x02\x00\x7c\x80\x08\x66",
                     34)},
        {"br", std::string("\x8b\x0c\x80name,value\nalpha,1\nbeta,2\n\x03", 30)},
    };
}

const std::string& big_body() {
    static const std::string body = payload(3 << 20);
    return body;
}

struct Seen {
    std::string path;
    std::string user_agent;
    std::string cookie;
};

// A real HTTP server on 127.0.0.1 and a free port, with the responses the tests need.
class TestServer {
  public:
    TestServer() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
        // One request per connection, so that stopping never waits for an idle client.
        server_.set_keep_alive_max_count(1);
        server_.Get("/data", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(big_body(), "application/octet-stream");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("<html><body>Not here</body></html>", "text/html");
        });
        server_.Get("/broken", [](const httplib::Request&, httplib::Response& response) {
            response.status = 500;
            response.set_content("oops", "text/plain");
        });
        server_.Get("/redirect",
                    [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/data"); });
        server_.Get("/loop",
                    [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/loop"); });
        server_.Get("/away", [](const httplib::Request& request, httplib::Response& response) {
            response.set_redirect(request.get_param_value("to"));
        });
        server_.Get("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.path, request.get_header_value("User-Agent"), request.get_header_value("Cookie")});
            response.set_content("seen", "text/plain");
        });
        // Promises a megabyte, sends a tenth of it and hangs up.
        server_.Get("/cut", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(1 << 20, "application/octet-stream",
                                          [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset >= 100'000) return false;
                                              std::string piece(10'000, 'c');
                                              return sink.write(piece.data(), piece.size());
                                          });
        });
        // Sends a little, then nothing until the test lets it go.
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("start", 5);
                std::unique_lock lock(mutex_);
                released_.wait_for(lock, deadline, [this] { return released; });
                return false;
            });
        });
        // Keeps sending a byte at a time for longer than the stall window, never silent for more than a tenth of it
        // (a margin no scheduling delay on a busy machine comes near).
        server_.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
            // Not a text type: the server would compress it, and hold bytes back while doing so.
            response.set_chunked_content_provider("application/octet-stream",
                                                  [](std::size_t offset, httplib::DataSink& sink) {
                                                      if (offset == 15) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      std::this_thread::sleep_for(100ms);
                                                      return sink.write("t", 1);
                                                  });
        });

        // Named by the server, as a link to a generated file is.
        for (const auto& [path, disposition] : dispositions()) {
            server_.Get(path, [disposition](const httplib::Request&, httplib::Response& response) {
                response.set_header("Content-Disposition", disposition);
                response.set_content(table_csv, "application/octet-stream");
            });
        }
        server_.Get(R"(/files/.*)", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(table_csv, "application/octet-stream");
        });
        server_.Get("/to-attachment",
                    [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/attach"); });
        // Sent compressed whatever the client asked for, as some servers do.
        for (const auto& [encoding, body] : encoded_tables()) {
            server_.Get("/encoded/" + encoding, [encoding, body](const httplib::Request&, httplib::Response& response) {
                response.set_header("Content-Encoding", encoding);
                response.set_content(body, "application/octet-stream");
            });
        }
        // Sends half, then waits until the test opens the gate.
        server_.Get("/gated", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(big_body().size(), "application/octet-stream",
                                          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              const std::size_t half = big_body().size() / 2;
                                              if (offset == half) {
                                                  std::unique_lock lock(mutex_);
                                                  if (!gate_.wait_for(lock, deadline, [this] { return gate_open_; }))
                                                      return false;
                                              }
                                              const std::size_t end = offset < half ? half : big_body().size();
                                              return sink.write(big_body().data() + offset, end - offset);
                                          });
        });

        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        auto until = std::chrono::steady_clock::now() + deadline;
        while (!server_.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }

    ~TestServer() {
        {
            std::lock_guard lock(mutex_);
            released = true;
        }
        released_.notify_all();
        open_gate();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gate_open_ = true;
        }
        gate_.notify_all();
    }

    static std::vector<std::pair<std::string, std::string>> dispositions() {
        return {
            {"/attach", R"(attachment; filename="report.csv")"},
            {"/attach-token", "attachment; filename=plain.csv"},
            {"/attach-extended", R"(attachment; filename="resume.csv"; filename*=UTF-8''r%C3%A9sum%C3%A9.csv)"},
            {"/attach-extended-first", R"(attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.csv; filename="b.csv")"},
            {"/attach-path", R"(attachment; filename="../../etc/passwd")"},
            {"/attach-bidi", "attachment; filename*=UTF-8''%E2%80%AEvsc.exe"},
            {"/attach-empty", R"(attachment; filename="")"},
            {"/attach-inline", "inline"},
        };
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool released = false;
    std::vector<Seen> seen_;
    std::condition_variable gate_;
    bool gate_open_ = false;
};

using test::TempFolder;

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

using test::read_file;

// One download as the page sees it: the notices shown, and the result its promise gets.
class Download {
  public:
    Download(const fs::path& folder, std::vector<std::string> headers = {}) {
        environment_.folder = folder;
        environment_.notify = [state = state_](DownloadMessageKind kind) {
            std::lock_guard lock(state->mutex);
            state->notices.push_back(kind);
        };
        environment_.headers = [headers](const std::string&) { return headers; };
    }

    kesp::DownloadEnvironment environment() const { return environment_; }

    kesp::Settle settle() {
        return [state = state_](DownloadResult result) {
            std::lock_guard lock(state->mutex);
            if (++state->settled > 1) {
                ADD_FAILURE() << "the download was settled twice";
                return;
            }
            state->promise.set_value(std::move(result));
        };
    }

    void start(std::string url, std::string filename) {
        kesp::download_file(environment_, {std::move(url), std::move(filename)}, settle());
    }

    // The settled result; a download that does not end by the deadline fails the test.
    std::optional<DownloadResult> wait() {
        if (future_.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "the download did not end in time";
            return std::nullopt;
        }
        return future_.get();
    }

    std::vector<DownloadMessageKind> notices() const {
        std::lock_guard lock(state_->mutex);
        return state_->notices;
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<DownloadMessageKind> notices;
        int settled = 0;
        std::promise<DownloadResult> promise;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<DownloadResult> future_ = state_->promise.get_future();
    kesp::DownloadEnvironment environment_;
};

const std::vector<DownloadMessageKind> succeeded = {DownloadMessageKind::Start, DownloadMessageKind::Success};
const std::vector<DownloadMessageKind> failed = {DownloadMessageKind::Start, DownloadMessageKind::Failure};

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class DownloadFile : public ::testing::Test {
  protected:
    TestServer server;
    TempFolder home;
    fs::path downloads = home.path() / "Downloads";
    void SetUp() override { fs::create_directory(downloads); }
};

TEST_F(DownloadFile, SavesTheBodyByteExactUnderTheWantedName) {
    Download download(downloads);
    download.start(server.url("/data"), "report.pdf");
    auto result = download.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error();
    EXPECT_EQ(download.notices(), succeeded);
    EXPECT_EQ(entries(downloads), std::set<std::string>{"report.pdf"});
    EXPECT_TRUE(read_file(downloads / "report.pdf") == big_body());
}

TEST_F(DownloadFile, TheSameLinkTwiceKeepsBothFiles) {
    for (int i = 0; i < 2; ++i) {
        Download download(downloads);
        download.start(server.url("/data"), "report.pdf");
        auto result = download.wait();
        ASSERT_TRUE(result && *result);
    }
    EXPECT_EQ(entries(downloads), (std::set<std::string>{"report.pdf", "report-1.pdf"}));
    EXPECT_TRUE(read_file(downloads / "report-1.pdf") == big_body());
}

TEST_F(DownloadFile, FailuresLeaveNothingBehind) {
    struct Case {
        std::string url;
        std::string gives;  // a part of the error text
    };
    const Case cases[] = {
        {server.url("/missing"), "404"},
        {server.url("/broken"), "500"},
        {server.url("/cut"), ""},
        {server.url("/loop"), "redirect"},
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/data", ""},
        {"ftp://127.0.0.1/report.pdf", "ftp"},
        {"file:///etc/passwd", "file"},
        {"not an address", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Download download(downloads);
        download.start(c.url, "report.pdf");
        auto result = download.wait();
        ASSERT_TRUE(result) << c.url;
        ASSERT_FALSE(*result) << c.url;
        EXPECT_FALSE(result->error().empty()) << c.url;
        EXPECT_NE(result->error().find(c.gives), std::string::npos) << c.url << ": " << result->error();
        EXPECT_EQ(download.notices(), failed) << c.url;
        EXPECT_TRUE(entries(downloads).empty()) << c.url;
    }
}

TEST_F(DownloadFile, FollowsRedirects) {
    Download download(downloads);
    download.start(server.url("/redirect"), "moved.bin");
    auto result = download.wait();
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE(read_file(downloads / "moved.bin") == big_body());
}

TEST_F(DownloadFile, CarriesTheUserAgentAndCookiesButNoCookieToAnotherHost) {
    const std::vector<std::string> headers = {"User-Agent: kesp-test/1.0", "Cookie: session=abc; theme=dark"};
    Download direct(downloads, headers);
    direct.start(server.url("/echo"), "echo.txt");
    ASSERT_TRUE(direct.wait());

    TestServer other;
    Download redirected(downloads, headers);
    redirected.start(server.url("/away?to=" + other.url("/echo")), "echo.txt");
    ASSERT_TRUE(redirected.wait());

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user_agent, "kesp-test/1.0");
    EXPECT_EQ(seen[0].cookie, "session=abc; theme=dark");
    auto seen_elsewhere = other.seen();
    ASSERT_EQ(seen_elsewhere.size(), 1u);
    EXPECT_EQ(seen_elsewhere[0].user_agent, "kesp-test/1.0");
    EXPECT_EQ(seen_elsewhere[0].cookie, "");
}

TEST_F(DownloadFile, SimultaneousDownloadsOfOneNameGetDistinctWholeFiles) {
    constexpr int count = 10;
    std::vector<std::unique_ptr<Download>> downloads_running;
    for (int i = 0; i < count; ++i) {
        downloads_running.push_back(std::make_unique<Download>(downloads));
        downloads_running.back()->start(server.url("/data"), "report.pdf");
    }
    for (auto& download : downloads_running) {
        auto result = download->wait();
        ASSERT_TRUE(result && *result);
        EXPECT_EQ(download->notices(), succeeded);
    }
    std::set<std::string> expected = {"report.pdf"};
    for (int i = 1; i < count; ++i) expected.insert("report-" + std::to_string(i) + ".pdf");
    EXPECT_EQ(entries(downloads), expected);
    for (const auto& name : expected) EXPECT_TRUE(read_file(downloads / name) == big_body()) << name;
}

TEST_F(DownloadFile, OnlyTheLastPathComponentNamesTheFile) {
    // A wanted name that names no file leaves the naming to the address.
    const std::pair<std::string, std::string> cases[] = {
        {"sub/dir/report.pdf", "report.pdf"},
        {"../report.pdf", "report.pdf"},
        {"/etc/report.pdf", "report.pdf"},
        {"..", "data"},
        {"", "data"},
        {"///", "data"},
        {"sub/.", "sub"},
    };
    for (const auto& [wanted, saved] : cases) {
        TempFolder folder;
        Download download(folder.path());
        download.start(server.url("/data"), wanted);
        auto result = download.wait();
        ASSERT_TRUE(result && *result) << wanted;
        EXPECT_EQ(entries(folder.path()), std::set<std::string>{saved}) << wanted;
    }
    EXPECT_EQ(entries(home.path()), std::set<std::string>{"Downloads"});
}

TEST_F(DownloadFile, WithoutANameTheServersNameComesBeforeTheAddresss) {
    const struct {
        std::string path, filename, saved;
    } cases[] = {
        {"/attach", "", "report.csv"},
        {"/attach-token", "", "plain.csv"},
        {"/attach-extended", "", "r\xc3\xa9sum\xc3\xa9.csv"},
        {"/attach-extended-first", "", "\xe6\x8a\xa5\xe5\x91\x8a.csv"},
        {"/attach-path", "", "passwd"},
        {"/attach-bidi", "", "_vsc.exe"},
        {"/attach-empty", "", "attach-empty"},
        {"/attach-inline", "", "attach-inline"},
        {"/to-attachment", "", "report.csv"},
        {"/files/r%C3%A9sum%C3%A9%20final.csv?v=2#top", "", "r\xc3\xa9sum\xc3\xa9 final.csv"},
        {"/redirect", "", "data"},
        // A name from the page wins.
        {"/attach", "mine.csv", "mine.csv"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        Download download(folder.path());
        download.start(server.url(c.path), c.filename);
        auto result = download.wait();
        ASSERT_TRUE(result && *result) << c.path;
        EXPECT_EQ(entries(folder.path()), std::set<std::string>{c.saved}) << c.path;
    }
}

TEST_F(DownloadFile, CompressedBodiesAreSavedDecoded) {
    for (const auto& [encoding, body] : encoded_tables()) {
        TempFolder folder;
        Download download(folder.path());
        download.start(server.url("/encoded/" + encoding), "table.csv");
        auto result = download.wait();
        ASSERT_TRUE(result && *result) << encoding;
        EXPECT_EQ(read_file(folder.path() / "table.csv"), table_csv) << encoding;
    }
}

TEST_F(DownloadFile, NothingShowsUnderAFinalNameBeforeTheWholeFileAndNothingIsReplaced) {
    Download download(downloads);
    download.start(server.url("/gated"), "report.pdf");
    // Half the body has arrived: only a hidden temporary file holds it.
    ASSERT_TRUE(wait_until([&] {
        auto names = entries(downloads);
        return names.size() == 1 && shell::is_partial_name(*names.begin()) &&
               fs::file_size(downloads / *names.begin()) >= big_body().size() / 2;
    })) << testing::PrintToString(entries(downloads));

    // An editor saves a file of the same name meanwhile, the careful way: a temporary file renamed into place.
    std::ofstream(downloads / ".report.pdf.swp") << "the user's own";
    fs::rename(downloads / ".report.pdf.swp", downloads / "report.pdf");
    server.open_gate();

    auto result = download.wait();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(download.notices(), succeeded);
    EXPECT_EQ(entries(downloads), (std::set<std::string>{"report.pdf", "report-1.pdf"}));
    EXPECT_EQ(read_file(downloads / "report.pdf"), "the user's own");
    EXPECT_TRUE(read_file(downloads / "report-1.pdf") == big_body());
}

TEST_F(DownloadFile, AMissingDownloadsFolderFailsAndIsNotCreated) {
    fs::path missing = home.path() / "Gone";
    Download download(missing);
    download.start(server.url("/data"), "report.pdf");
    auto result = download.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().find("No such file or directory"), std::string::npos) << result->error();
    EXPECT_EQ(download.notices(), failed);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(DownloadFile, ArgumentsAreReadFromJson) {
    Download download(downloads);
    kesp::run_download_command("download_file",
                               R"({"params": {"url": ")" + server.url("/data") + R"(", "filename": "r.bin"}})",
                               download.environment(), download.settle());
    auto result = download.wait();
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE(read_file(downloads / "r.bin") == big_body());
}

class DownloadByBinary : public ::testing::Test {
  protected:
    TempFolder home;
    fs::path downloads = home.path() / "Downloads";
    void SetUp() override { fs::create_directory(downloads); }
};

TEST_F(DownloadByBinary, WritesTheBytesWithoutReplacingAnything) {
    std::ofstream(downloads / "photo.png") << "mine";
    Download download(downloads);
    kesp::run_download_command("download_file_by_binary",
                               R"({"params": {"filename": "photo.png", "binary": [0, 1, 127, 128, 255]}})",
                               download.environment(), download.settle());
    auto result = download.wait();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(download.notices(), succeeded);
    EXPECT_EQ(entries(downloads), (std::set<std::string>{"photo.png", "photo-1.png"}));
    EXPECT_EQ(read_file(downloads / "photo.png"), "mine");
    EXPECT_EQ(read_file(downloads / "photo-1.png"), std::string("\x00\x01\x7f\x80\xff", 5));
}

TEST_F(DownloadByBinary, AnEmptyArrayWritesAnEmptyFile) {
    Download download(downloads);
    kesp::run_download_command("download_file_by_binary", R"({"params": ["empty.txt", []]})", download.environment(),
                               download.settle());
    auto result = download.wait();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(entries(downloads), std::set<std::string>{"empty.txt"});
    EXPECT_EQ(fs::file_size(downloads / "empty.txt"), 0u);
}

TEST_F(DownloadByBinary, AMissingFolderFailsWithTheSystemsReason) {
    Download download(home.path() / "Gone");
    kesp::run_download_command("download_file_by_binary", R"({"params": {"filename": "a", "binary": [1]}})",
                               download.environment(), download.settle());
    auto result = download.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().find("No such file or directory"), std::string::npos) << result->error();
    EXPECT_EQ(download.notices(), failed);
    EXPECT_EQ(entries(home.path()), std::set<std::string>{"Downloads"});
}

TEST(DownloadCommand, UnreadableArgumentsAreRejectedWithoutNoticeOrFile) {
    const std::pair<const char*, const char*> cases[] = {
        {"download_file", "{}"},
        {"download_file", R"({"param": {"url": "http://127.0.0.1/", "filename": "a"}})"},
        {"download_file", R"({"params": {"url": "http://127.0.0.1/"}})"},
        {"download_file", R"({"params": {"url": "http://127.0.0.1/", "filename": 7}})"},
        {"download_file", "not json"},
        {"download_file_by_binary", R"({"params": {"filename": "a", "binary": [256]}})"},
        {"download_file_by_binary", R"({"params": {"filename": "a", "binary": [-1]}})"},
        {"download_file_by_binary", R"({"params": {"filename": "a", "binary": [1.5]}})"},
        {"download_file_by_binary", R"({"params": {"filename": "a", "binary": "AAEC"}})"},
        {"download_file_by_binary", R"({"params": {"binary": [1]}})"},
    };
    for (const auto& [command, args] : cases) {
        TempFolder folder;
        Download download(folder.path());
        kesp::run_download_command(command, args, download.environment(), download.settle());
        auto result = download.wait();
        ASSERT_TRUE(result) << args;
        ASSERT_FALSE(*result) << args;
        EXPECT_NE(result->error().find("params"), std::string::npos) << result->error();
        EXPECT_NE(result->error().find(command), std::string::npos) << result->error();
        EXPECT_TRUE(download.notices().empty()) << args;
        EXPECT_TRUE(entries(folder.path()).empty()) << args;
    }
}

TEST(DownloadCommand, OtherCommandsAreNotFound) {
    TempFolder folder;
    Download download(folder.path());
    kesp::run_download_command("Download_File", R"({"params": ["a", []]})", download.environment(), download.settle());
    auto result = download.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "command Download_File not found");
    EXPECT_TRUE(download.notices().empty());
}

// ---- the publish step ----

shell::PartialFile written(const fs::path& folder, const std::string& bytes) {
    auto file = shell::PartialFile::create(folder, "report.pdf");
    EXPECT_TRUE(file) << file.error().message;
    EXPECT_TRUE(file->write(std::span<const char>(bytes.data(), bytes.size())));
    return std::move(*file);
}

fs::path next_name(const fs::path& taken) {
    return kesp::check_file_or_append(taken.string());
}

TEST(Publish, TheWholeFileTakesTheFirstFreeNameAndTheTemporaryNameGoes) {
    struct Case {
        std::vector<std::string> taken;  // a name ending in '/' is a folder
        std::string published;
    };
    const Case cases[] = {
        {{}, "report.pdf"},
        {{"report.pdf"}, "report-1.pdf"},
        {{"report.pdf", "report-1.pdf"}, "report-2.pdf"},
        {{"report.pdf/"}, "report-1.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.published);
        TempFolder folder;
        std::set<std::string> expected{c.published};
        for (const std::string& name : c.taken) {
            if (name.ends_with('/')) {
                fs::create_directory(folder.path() / name.substr(0, name.size() - 1));
                expected.insert(name.substr(0, name.size() - 1));
            } else {
                std::ofstream(folder.path() / name) << "taken";
                expected.insert(name);
            }
        }
        auto file = written(folder.path(), "the download");
        EXPECT_TRUE(shell::is_partial_name(file.path().filename().string())) << file.path();
        EXPECT_EQ(file.path().parent_path(), folder.path());
        auto published = file.publish(folder.path() / "report.pdf", next_name);
        ASSERT_TRUE(published) << published.error().message;
        EXPECT_EQ(*published, folder.path() / c.published);
        EXPECT_EQ(read_file(*published), "the download");
        EXPECT_EQ(entries(folder.path()), expected);
        for (const std::string& name : c.taken) {
            if (!name.ends_with('/')) {
                EXPECT_EQ(read_file(folder.path() / name), "taken");
            }
        }
    }
}

TEST(Publish, ADanglingLinkUnderTheNameIsNeitherFollowedNorReplaced) {
    TempFolder folder;
    fs::create_symlink(folder.path() / "elsewhere", folder.path() / "report.pdf");
    auto file = written(folder.path(), "bytes");
    auto published = file.publish(folder.path() / "report.pdf", next_name);
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, folder.path() / "report-1.pdf");
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "report.pdf"));
}

TEST(Publish, AFileNotPublishedLeavesNothing) {
    TempFolder folder;
    {
        auto dropped = written(folder.path(), "half");
        auto discarded = written(folder.path(), "half");
        discarded.discard();
        auto expected = shell::PartialFile::expect(folder.path(), "engine.bin");
        ASSERT_TRUE(expected);
        EXPECT_FALSE(fs::exists(expected->path()));
        // The engine creates the file; it is ours to remove all the same.
        std::ofstream(expected->path()) << "written by another";
        ASSERT_TRUE(expected->adopt());
        EXPECT_EQ(entries(folder.path()).size(), 2u);
    }
    EXPECT_TRUE(entries(folder.path()).empty());
}

TEST(Publish, AMissingFolderIsReportedAndNotCreated) {
    TempFolder folder;
    auto file = shell::PartialFile::create(folder.path() / "Gone", "report.pdf");
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message.find("No such file or directory"), std::string::npos) << file.error().message;
    EXPECT_FALSE(fs::exists(folder.path() / "Gone"));
}

TEST(PartialFiles, OnlyUnlockedFilesOfTheTemporaryPatternCountAsDebris) {
    TempFolder folder;
    const std::string stale = ".report.pdf.0123456789abcdef.part-download";
    const std::string locked = ".other.bin.fedcba9876543210.part-download";
    const std::string kept[] = {
        "report.pdf",
        ".report.pdf.part",
        "report.pdf.0123456789abcdef.part-download",    // not hidden
        ".report.pdf.0123456789abcdeg.part-download",   // not hex
        ".report.pdf.0123456789ABCDEF.part-download",   // not our digits
        ".report.pdf.0123456789abcde.part-download",    // too few digits
        "..0123456789abcdef.part-download",             // no name before the digits
        ".report.pdf.0123456789abcdef.part-download~",  // another suffix
        ".report.pdf.0123456789abcdef.wkdownload",      // the engine's suffix alone
    };
    for (const auto& name : kept) std::ofstream(folder.path() / name) << "mine";
    std::ofstream(folder.path() / stale) << "";
    // What the web engine writes beside a file it was given.
    std::ofstream(folder.path() / (stale + ".wkdownload")) << "left by a crash";
    std::ofstream(folder.path() / (".gone.0123456789abcdef.part-download.wkdownload")) << "left by a crash";
    std::ofstream(folder.path() / locked) << "";
    std::ofstream(folder.path() / (locked + ".wkdownload")) << "in use by a running download";
    fs::create_directory(folder.path() / ".dir.0123456789abcdee.part-download");
    fs::create_symlink(folder.path() / "report.pdf", folder.path() / ".link.0123456789abcded.part-download");
    // Another process's running download holds its file locked.
    const int holder = ::open((folder.path() / locked).c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const pid_t child = fork();
    if (child == 0) {
        // A lock of another process, as the clean-up of another instance would meet it.
        _exit(shell::remove_stale_partial_files(folder.path()) == 3 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ::close(holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(shell::is_partial_name(stale));
    EXPECT_TRUE(shell::is_partial_name(stale + ".wkdownload"));
    EXPECT_FALSE(fs::exists(folder.path() / stale));
    EXPECT_FALSE(fs::exists(folder.path() / (stale + ".wkdownload")));
    EXPECT_FALSE(fs::exists(folder.path() / ".gone.0123456789abcdef.part-download.wkdownload"));
    EXPECT_TRUE(fs::exists(folder.path() / locked));
    EXPECT_TRUE(fs::exists(folder.path() / (locked + ".wkdownload")));
    for (const auto& name : kept) {
        EXPECT_FALSE(shell::is_partial_name(name)) << name;
        EXPECT_EQ(read_file(folder.path() / name), "mine") << name;
    }
    EXPECT_TRUE(fs::is_directory(folder.path() / ".dir.0123456789abcdee.part-download"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / ".link.0123456789abcded.part-download"));
}

TEST(ProgressNotices, OnlyADownloadOfMoreThanTwoSecondsShowsItsProgressAndKeepsItInView) {
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<std::string> shown;
    kesp::ProgressNotices notices([&](const std::string& text) { shown.push_back(text); }, [&] { return now; });
    const struct {
        int ms;
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        const char* shows;  // nullptr: nothing new
    } steps[] = {
        {0, 0, 1000, nullptr},
        {1900, 400, 1000, nullptr},             // a quick download says nothing
        {2000, 450, 1000, "Downloading 45%~"},  // then the figure
        {2500, 600, 1000, nullptr},             // at most once a second
        {3000, 600, 1000, "Downloading 60%~"},
        {4000, 600, 1000, nullptr},             // the same figure: its toast is still in view
        {5000, 600, 1000, "Downloading 60%~"},  // ... and shown again before it fades
        {6000, 3 << 20, std::nullopt, "Downloading 3.0 MB~"},
    };
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(step.ms);
        notices.update({step.received, step.total});
        if (step.shows) expected.push_back(step.shows);
        EXPECT_EQ(shown, expected) << "at " << step.ms << " ms";
    }
}

// The client on its own: bodies arrive in pieces, and only silence ends a transfer.
struct Fetched {
    shell::Result<shell::HttpResponse> result = shell::fail("not done");
    std::size_t bytes = 0;
    std::size_t largest_piece = 0;
};

shell::HttpRequest get(std::string url, std::vector<std::string> headers = {}) {
    shell::HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.stall_timeout = 1s;
    return request;
}

std::optional<Fetched> fetch(shell::HttpRequest request) {
    auto fetched = std::make_shared<Fetched>();
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    shell::http_get(
        std::move(request),
        [fetched](std::span<const char> piece) {
            fetched->bytes += piece.size();
            fetched->largest_piece = std::max(fetched->largest_piece, piece.size());
            return shell::Result<>();
        },
        [fetched, done](shell::Result<shell::HttpResponse> result) {
            fetched->result = std::move(result);
            done->set_value();
        });
    if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return *fetched;
}

TEST(HttpClient, StreamsTheBodyInSmallPieces) {
    TestServer server;
    auto fetched = fetch(get(server.url("/data")));
    ASSERT_TRUE(fetched);
    ASSERT_TRUE(fetched->result) << fetched->result.error().message;
    EXPECT_EQ(fetched->result->status, 200);
    EXPECT_EQ(fetched->bytes, big_body().size());
    EXPECT_LE(fetched->largest_piece, std::size_t{1} << 20);
}

TEST(HttpClient, SilenceEndsATransferButSlowProgressDoesNot) {
    TestServer server;
    auto stalled = fetch(get(server.url("/stall")));
    ASSERT_TRUE(stalled);
    ASSERT_FALSE(stalled->result);
    EXPECT_NE(stalled->result.error().message.find("nothing was received"), std::string::npos)
        << stalled->result.error().message;

    auto trickled = fetch(get(server.url("/trickle")));
    ASSERT_TRUE(trickled);
    ASSERT_TRUE(trickled->result) << trickled->result.error().message;
    EXPECT_EQ(trickled->bytes, 15u);
}

TEST(HttpClient, HostsAreComparedInCanonicalForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8080/a", "127.0.0.1"},
        {"http://LOCALHOST:8080/", "localhost"},
        {"https://Example.ORG/path?q=1#x", "example.org"},
        {"https://b\xc3\xbc"
         "cher.example/",
         "xn--bcher-kva.example"},
        {"https://B\xc3\x9c"
         "CHER.example/",
         "xn--bcher-kva.example"},
        {"http://[::1]:80/", "::1"},
        {"http://user:secret@host.example/", "host.example"},
        {"not a url", ""},
        {"/relative/path", ""},
        {"", ""},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(shell::url_host(url), host) << url;
}

TEST(HttpClient, HeadersWithLineBreaksAreRefused) {
    TestServer server;
    auto fetched = fetch(get(server.url("/echo"), {"Cookie: a=b\r\nX-Injected: 1"}));
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->result);
    EXPECT_TRUE(server.seen().empty());
}

}  // namespace
