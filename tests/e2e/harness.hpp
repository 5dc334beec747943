// End-to-end harness: the real app in a real X server (Xvfb + openbox) with its own session bus, a fixture HTTP
// server on 127.0.0.1, and a temporary HOME. Everything started here is stopped here.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls `condition` until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s);

// Runs a command, returns its standard output (and exit status when asked).
std::string run(const std::vector<std::string>& argv, int* status = nullptr);
std::string xdotool(const std::vector<std::string>& args, int* status = nullptr);

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// One X display with a window manager and a session bus, shared by the tests of a binary.
class Display {
  public:
    static Display& get();
    ~Display();
    const std::string& name() const { return display_; }
    const std::string& bus() const { return bus_; }
    const fs::path& runtime_dir() const { return runtime_; }

  private:
    Display();
    std::string display_, bus_;
    fs::path root_, runtime_;
    std::vector<pid_t> pids_;
};

struct Request {
    std::string method, path, query, body;
    std::map<std::string, std::string> headers;  // lower-case names
};

// The fixture server. Serves tests/e2e/fixtures, records every request, and runs script in the page that loaded
// /probe.js ("probe"): eval() sends a script there and returns the JSON of its (awaited) result.
class Server {
  public:
    // Serves HTTPS with this certificate and key (PEM files) instead of plain HTTP.
    struct Tls {
        fs::path certificate, key;
    };
    explicit Server(int port, std::optional<Tls> tls = std::nullopt);
    ~Server();
    httplib::Server& http() { return *server_; }
    std::string origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    std::vector<Request> requests();
    std::optional<Request> wait_request(const std::function<bool(const Request&)>& match,
                                        std::chrono::milliseconds timeout = 15s);
    // Waits for a page with the probe whose URL contains `url_part` and makes it the target of eval().
    bool wait_page(const std::string& url_part, std::chrono::milliseconds timeout = 20s);
    // Evaluates script in the current probe page; returns the result as JSON text, or "error: ..." on a throw.
    std::string eval(const std::string& script, std::chrono::milliseconds timeout = 10s);
    // Forgets the pages seen so far, so that wait_page() waits for a page that loads from now on.
    void forget_pages();
    // Evaluates a boolean expression until it is true.
    bool eval_until(const std::string& expression, std::chrono::milliseconds timeout = 15s);

  private:
    struct Page {
        std::string id, url;
    };
    std::unique_ptr<httplib::Server> server_;
    int port_;
    std::string scheme_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    std::vector<Page> pages_;
    std::string target_;
    std::deque<std::pair<std::string, std::string>> commands_;  // (page id, script)
    std::map<std::string, std::string> results_;
    std::map<std::string, int> polls_;  // the latest poll of each page
    int next_command_ = 0;
    bool stopping_ = false;
};

// A temporary HOME with the XDG folders and a recording URL handler for the default browser.
class Home {
  public:
    Home();
    ~Home();
    const fs::path& path() const { return path_; }
    fs::path downloads() const { return path_ / "Downloads"; }
    fs::path config() const { return path_ / ".config"; }
    // Addresses handed to the default browser, in order.
    std::vector<std::string> opened_urls() const;

  private:
    fs::path path_;
};

// One run of an app executable.
class App {
  public:
    App(const std::string& executable, const Home& home, std::map<std::string, std::string> env = {});
    ~App();
    // Waits for the app's visible top-level window; returns its X id ("" on timeout).
    std::string wait_window(std::chrono::milliseconds timeout = 20s);
    const std::string& window() const { return window_; }
    Geometry geometry() const;
    std::string window_state() const;  // _NET_WM_STATE atoms
    bool running();
    // Waits for the process to end; returns its exit status (-1 on timeout, 128+n for a signal).
    int wait_exit(std::chrono::milliseconds timeout = 15s);
    std::string output() const;  // standard error and output so far
    pid_t pid() const { return pid_; }
    void key(const std::string& keys);         // xdotool key syntax, sent to the window
    void click(int x, int y, int button = 1);  // window-relative
    void terminate();

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    fs::path log_;
    std::string name_;
    std::string window_;
};

std::string executable(const std::string& name);  // path of a built variant

// The whole contents of a file ("" when it cannot be read).
std::string read_file(const fs::path& path);

// The probe's answer for a script whose result is `json`: {"ok":true,"value":<json>}.
inline std::string answer(const std::string& json) {
    return R"({"ok":true,"value":)" + json + "}";
}

// `text` as a JavaScript (JSON) string literal, for building scripts to evaluate in a page.
std::string js(const std::string& text);

}  // namespace e2e
