#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/invoke.hpp"
#include "shell/http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kesp::DownloadMessageKind;
using kesp::DownloadResult;

constexpr auto deadline = 20s;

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
        // Keeps sending a byte at a time, slower than the stall window but never silent for that long.
        server_.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 6) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(300ms);
                return sink.write("t", 1);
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
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool released = false;
    std::vector<Seen> seen_;
};

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "download-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    const std::pair<std::string, std::string> cases[] = {
        {"sub/dir/report.pdf", "report.pdf"},
        {"../report.pdf", "report.pdf"},
        {"/etc/report.pdf", "report.pdf"},
        {"..", "download"},
        {"", "download"},
        {"///", "download"},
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
    EXPECT_EQ(trickled->bytes, 6u);
}

TEST(HttpClient, HeadersWithLineBreaksAreRefused) {
    TestServer server;
    auto fetched = fetch(get(server.url("/echo"), {"Cookie: a=b\r\nX-Injected: 1"}));
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->result);
    EXPECT_TRUE(server.seen().empty());
}

}  // namespace
