/*
 * Runs each end-to-end case against real processes: the Display singleton starts Xvfb, a session
 * bus and openbox once, and exports their addresses into this process's environment. Server runs
 * cpp-httplib on its own thread: it serves the fixture folder, logs requests, and talks to probe
 * pages by long polling. A page posts hello, polls next for a numbered script, and posts the
 * result back; eval() queues scripts and waits on the shared mutex and condition variable for
 * those results. Home builds a throwaway HOME whose handler for http, https, mailto and tel only
 * records URLs. App forks the executable with an environment built from this process, Home and
 * Display, and drives its window through xdotool.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifndef E2E_BINARY_DIR
#error "E2E_BINARY_DIR must name the folder of the built app variants"
#endif
#ifndef E2E_FIXTURES
#error "E2E_FIXTURES must name the fixture folder"
#endif

// Read by App's constructor to copy the current environment, which by then includes what Display
// exported.
extern char** environ;

namespace e2e {

// The condition is checked before the deadline, so it runs at least once even with a zero timeout,
// and a check that passes just at the deadline still counts; at the 15 s default that is about 300
// checks.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

namespace {

// The pointers borrow from the strings in `argv`, so both vectors must live until exec; the
// trailing null is the terminator execvp and execve require.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// mkdtemp replaces the trailing XXXXXX in place, which is why it writes through pattern.data(),
// and creates the folder with owner-only access.
fs::path make_temp_dir(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The temporary ofstream is flushed and closed at the end of its statement, before the permissions
// are set.
void write_file(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

// Starts a process with one file descriptor of its own mapped to `child_fd`; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, int pass_fd = -1, int child_fd = -1, const fs::path& log = {}) {
    // The child gets its own process group so that stop_process can signal -pid and reach anything
    // it spawned.
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        // Without a log, standard output and error go to /dev/null as well.
        int out = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        // For example, Xvfb is given the write end of a pipe as fd 3, where -displayfd tells it to
        // write its display number.
        if (pass_fd >= 0) dup2(pass_fd, child_fd);
        auto args = c_argv(argv);
        execvp(args[0], args.data());
        // _exit keeps the child from running this process's exit handlers and static destructors,
        // including the Display singleton's, if exec fails; 127 is the usual "command not found"
        // status.
        _exit(127);
    }
    return pid;
}

// Sends SIGTERM to the group and the leader, then polls for up to 100 × 20 ms = 2 s. Once the
// leader is reaped, leftovers in its group are killed; otherwise everything is killed and reaped
// with a blocking wait.
void stop_process(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            kill(-pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Reads one byte at a time without blocking, so a child that never writes cannot hang startup. At
// EOF or the deadline it returns what it has, possibly "", which callers treat as failure; the
// newline is not included.
std::string read_line_from(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return line;
}

// The script runs once per page, announces its id and URL, then loops forever. A non-200 answer
// (the server's 204 after an empty wait) just polls again. Indirect eval runs the code in global
// scope, and the awaited value lets promises settle. Undefined becomes null so the JSON always has
// a value key. The result is posted under the number from X-Command.
const char* probe_script = R"JS((() => {
  if (window.__probeStarted) return;
  window.__probeStarted = true;
  const id = Math.random().toString(36).slice(2) + Date.now().toString(36);
  // Pages of other origins (the app-local one) load this script by its full address and talk back to its server.
  const script = document.currentScript;
  const server = script && script.src ? new URL(script.src).origin : '';
  // keepalive lets an answer outlive a navigation it started, but refuses bodies over 64 KiB.
  const post = (path, body) => fetch(server + path, { method: 'POST', body, keepalive: body.length < 20000 });
  (async () => {
    await post('/__probe/hello?id=' + id, location.href);
    for (;;) {
      let response;
      // A navigation that starts (and may turn into a download) stops the page's loads; the page stays, so ask again.
      try { response = await fetch(server + '/__probe/next?id=' + id); } catch (e) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        continue;
      }
      if (response.status !== 200) continue;
      const n = response.headers.get('X-Command');
      const code = await response.text();
      let out;
      try {
        const value = await (0, eval)(code);
        out = JSON.stringify({ ok: true, value: value === undefined ? null : value });
      } catch (e) {
        out = JSON.stringify({ ok: false, value: String(e && e.stack || e) });
      }
      await post('/__probe/result?n=' + n, out);
    }
  })();
})();
)JS";

// The probe's own requests may come from a page of another origin.
void allow_any_origin(httplib::Response& res) {
    // Exposing X-Command is what lets a cross-origin probe read the command number; without it,
    // headers.get returns null.
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Expose-Headers", "X-Command");
}

}  // namespace

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only standard output is captured; standard error is discarded. The status is the exit code, -1
// for a signal, or 127 if exec failed. If the pipe cannot be made, it returns "" and leaves
// *status untouched.
std::string run(const std::vector<std::string>& argv, int* status) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(pipefd[1], 1);
        dup2(null, 2);
        auto args = c_argv(argv);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or the read loop would never see EOF.
    close(pipefd[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(pipefd[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (status) *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return out;
}

std::string xdotool(const std::vector<std::string>& args, int* status) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, status);
}

// ---- Display ----

Display& Display::get() {
    // Built on first use and destroyed at program exit, which stops the processes it started.
    static Display display;
    return display;
}

Display::Display() {
    root_ = make_temp_dir("kesp-e2e-");
    runtime_ = root_ / "runtime";
    fs::create_directories(runtime_);
    // The runtime folder is kept owner-only (0700), as the XDG base-directory rules require of
    // XDG_RUNTIME_DIR.
    fs::permissions(runtime_, fs::perms::owner_all);

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Letting Xvfb pick a free display and report it avoids clashing with other displays on the
    // machine; a reply of "99" becomes ":99".
    pids_.push_back(spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, fds[1], 3));
    // Closing the parent's copy lets read_line_from see EOF at once if Xvfb dies before writing.
    close(fds[1]);
    std::string number = read_line_from(fds[0], 20s);
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
    // Set in this process so that xprop, xdotool, openbox and later apps inherit it.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);

    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The bus address comes back on fd 3 the same way the display number does.
    pids_.push_back(spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, fds[1], 3));
    close(fds[1]);
    bus_ = read_line_from(fds[0], 20s);
    close(fds[0]);
    if (bus_.empty()) throw std::runtime_error("dbus-daemon did not start");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);

    pids_.push_back(spawn({"openbox", "--sm-disable"}));
    // The window manager is ready once it has claimed the screen.
    wait_until(
        [] {
            return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
        },
        20s);
}

Display::~Display() {
    // Stops in reverse order of start: openbox, then the bus, then Xvfb.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_process(*it);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// ---- Server ----

Server::Server(int port, std::optional<Tls> tls)
    : server_(tls ? std::unique_ptr<httplib::Server>(
                        std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str()))
                  : std::make_unique<httplib::Server>()),
      port_(port),
      scheme_(tls ? "https" : "http") {
    // Fails when the SSL server cannot load the given PEM files.
    if (!server_->is_valid()) throw std::runtime_error("cannot load the TLS certificate or key");
    server_->Get("/probe.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(probe_script, "text/javascript");
    });
    server_->Post("/__probe/hello", [this](const httplib::Request& req, httplib::Response& res) {
        allow_any_origin(res);
        std::lock_guard lock(mutex_);
        pages_.push_back({req.get_param_value("id"), req.body});
        changed_.notify_all();
        res.status = 204;
    });
    // Long poll: waits up to 5 s for a script for this page, otherwise answers 204 and the probe
    // asks again.
    server_->Get("/__probe/next", [this](const httplib::Request& req, httplib::Response& res) {
        allow_any_origin(res);
        const std::string id = req.get_param_value("id");
        std::unique_lock lock(mutex_);
        // A newer poll of the same page takes over: the older one's connection may have been dropped by the page.
        const int poll = ++polls_[id];
        changed_.notify_all();
        auto has_command = [&] {
            if (stopping_ || polls_[id] != poll) return true;
            for (auto& command : commands_)
                if (command.first == id) return true;
            return false;
        };
        if (!changed_.wait_for(lock, 5s, has_command) || stopping_ || polls_[id] != poll) {
            res.status = 204;
            return;
        }
        // Commands for a page are handed out oldest first. eval() stores each as "n\nscript", so
        // only the first newline separates the number from a script that may itself span lines.
        for (auto it = commands_.begin(); it != commands_.end(); ++it) {
            if (it->first != id) continue;
            const auto separator = it->second.find('\n');
            res.set_header("X-Command", it->second.substr(0, separator));
            res.set_content(it->second.substr(separator + 1), "text/javascript");
            commands_.erase(it);
            return;
        }
    });
    server_->Post("/__probe/result", [this](const httplib::Request& req, httplib::Response& res) {
        allow_any_origin(res);
        std::lock_guard lock(mutex_);
        // Results are keyed by command number and are never removed.
        results_[req.get_param_value("n")] = req.body;
        changed_.notify_all();
        res.status = 204;
    });
    // Any path not handled above is served from the fixture folder.
    server_->set_mount_point("/", E2E_FIXTURES);
    // Runs after each response. Probe traffic is left out so tests see only the page's own
    // requests. The query is rebuilt from the decoded parameters in name order, not as sent, and a
    // repeated header keeps its last value.
    server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
        if (req.path.starts_with("/__probe")) return;
        Request copy{req.method, req.path, "", req.body, {}};
        for (auto& [name, value] : req.params) copy.query += (copy.query.empty() ? "" : "&") + name + "=" + value;
        for (auto& [name, value] : req.headers) {
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            copy.headers[lower] = value;
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(copy));
        changed_.notify_all();
    });
    // Each waiting /__probe/next holds a worker for up to 5 s, so a larger pool keeps those polls
    // from tying up the workers fixture requests need.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // A port the previous case's server has just let go of can take a moment to be free again.
    if (!wait_until([&] { return server_->bind_to_port("127.0.0.1", port_); }, 10s))
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port_));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The wait's result is ignored; a server that is slow to run shows up later as missing
    // requests.
    wait_until([this] { return server_->is_running(); }, 10s);
}

Server::~Server() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    server_->stop();
    thread_.join();
}

std::vector<Request> Server::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Matches any recorded request, including those before the call, and returns the earliest match as
// a copy; nullopt on timeout.
std::optional<Request> Server::wait_request(const std::function<bool(const Request&)>& match,
                                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Request> found;
    changed_.wait_for(lock, timeout, [&] {
        for (auto& request : requests_)
            if (match(request)) return found = request, true;
        return false;
    });
    return found;
}

bool Server::wait_page(const std::string& url_part, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // The newest matching page wins, so a reload of the same URL becomes the target.
        for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
            if (it->url.find(url_part) == std::string::npos) continue;
            target_ = it->id;
            return true;
        }
        return false;
    });
}

std::string Server::eval(const std::string& script, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Without a chosen target, scripts go to the page that announced itself last.
    if (target_.empty() && !pages_.empty()) target_ = pages_.back().id;
    // Numbers start at 1 and travel as the first line of the command; the page echoes the number
    // in its result URL.
    const std::string n = std::to_string(++next_command_);
    commands_.emplace_back(target_, n + "\n" + script);
    changed_.notify_all();
    // On timeout the command may still be queued, and a late answer still lands in results_.
    if (!changed_.wait_for(lock, timeout, [&] { return results_.contains(n); }))
        return "error: no answer from the page";
    return results_[n];
}

// Queued commands and poll counters are kept; only the choice of page is reset.
void Server::forget_pages() {
    std::lock_guard lock(mutex_);
    pages_.clear();
    target_.clear();
}

bool Server::eval_until(const std::string& expression, std::chrono::milliseconds timeout) {
    // Compares exact JSON text, so a false, a non-boolean or an error answer keeps it polling;
    // each try waits at most 5 s.
    return wait_until([&] { return eval(expression, 5s) == R"({"ok":true,"value":true})"; }, timeout);
}

// ---- Home ----

Home::Home() {
    path_ = make_temp_dir("kesp-home-");
    for (const char* dir : {".config", ".cache", ".local/share/applications", "Downloads", "bin"})
        fs::create_directories(path_ / dir);
    // The default browser of this HOME only writes down what it was asked to open.
    const fs::path recorder = path_ / "bin" / "record-url";
    // The recorder appends its first argument to opened-urls.txt, one address per line.
    write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (path_ / "opened-urls.txt").string() + "\"\n",
               fs::perms::owner_all);
    // %u hands the handler a single URL, and the MimeType list registers it for the four schemes.
    write_file(path_ / ".local/share/applications/recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                   "x-scheme-handler/tel;\nNoDisplay=true\n");
    const std::string defaults =
        "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n"
        "x-scheme-handler/mailto=recorder.desktop\nx-scheme-handler/tel=recorder.desktop\n";
    // The same defaults go to both places a mimeapps.list lookup searches.
    write_file(path_ / ".config/mimeapps.list", defaults);
    write_file(path_ / ".local/share/applications/mimeapps.list", defaults);
}

Home::~Home() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::string> Home::opened_urls() const {
    std::vector<std::string> urls;
    // A missing file reads as "" and gives an empty list; blank lines are skipped.
    std::istringstream lines(read_file(path_ / "opened-urls.txt"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) urls.push_back(line);
    return urls;
}

// ---- App ----

std::string js(const std::string& text) {
    // rapidjson writes a quoted, escaped string, so a"b becomes "a\"b" and can be pasted into a
    // script.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

std::string executable(const std::string& name) {
    return (fs::path(E2E_BINARY_DIR) / name).string();
}

App::App(const std::string& executable, const Home& home, std::map<std::string, std::string> env) {
    // Getting the Display first ensures the X server and bus exist and their variables are set
    // before the environment is copied.
    Display& display = Display::get();
    name_ = fs::path(executable).filename().string();
    // A random name keeps several runs in one Home from sharing a log.
    log_ = home.path() / ("app-" + std::to_string(std::random_device{}()) + ".log");
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["HOME"] = home.path().string();
    vars["XDG_CONFIG_HOME"] = home.config().string();
    vars["XDG_DATA_HOME"] = (home.path() / ".local/share").string();
    vars["XDG_CACHE_HOME"] = (home.path() / ".cache").string();
    vars["XDG_RUNTIME_DIR"] = display.runtime_dir().string();
    vars["DISPLAY"] = display.name();
    vars["DBUS_SESSION_BUS_ADDRESS"] = display.bus();
    vars["G_MESSAGES_DEBUG"] = "shell";
    vars["LANG"] = "en_US.UTF-8";
    vars["GTK_OVERLAY_SCROLLING"] = "0";
    // An empty value removes a variable, so {"LANG", ""} drops LANG instead of setting it to "".
    for (auto& [key, value] : env) {
        if (value.empty())
            vars.erase(key);
        else
            vars[key] = value;
    }
    std::vector<std::string> entries;
    for (auto& [key, value] : vars) entries.push_back(key + "=" + value);

    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        auto envp = c_argv(entries);
        char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
        // execve does no PATH search, so `executable` must be a path, as executable() returns.
        execve(executable.c_str(), argv, envp.data());
        _exit(127);
    }
}

App::~App() {
    // While the exit is not yet seen, the app is stopped gracefully; once reaped, only its
    // leftover group is killed.
    if (pid_ > 0 && status_ < 0)
        stop_process(pid_);
    else if (pid_ > 0)
        kill(-pid_, SIGKILL);
}

std::string App::wait_window(std::chrono::milliseconds timeout) {
    wait_until(
        [&] {
            // Picks the largest visible window of the process. geometry() reads window_, so each
            // id is put there in turn before the best is stored.
            std::istringstream ids(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid_)}));
            std::string id, best;
            int best_area = 0;
            while (ids >> id) {
                window_ = id;
                Geometry g = geometry();
                if (g.width * g.height > best_area) best = id, best_area = g.width * g.height;
            }
            window_ = best;
            // The 100 × 100 minimum leaves out tiny helper windows.
            return !window_.empty() && best_area > 100 * 100;
        },
        timeout);
    return window_;
}

// Parses xdotool's KEY=VALUE lines; a missing key stays 0.
Geometry App::geometry() const {
    Geometry g;
    std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window_}));
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

std::string App::window_state() const {
    return run({"xprop", "-id", window_, "_NET_WM_STATE", "WM_STATE"});
}

bool App::running() {
    if (status_ >= 0) return false;
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        // The status is cached because waitpid can reap a process only once; SIGTERM (15) gives
        // 128 + 15 = 143.
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return false;
    }
    return true;
}

int App::wait_exit(std::chrono::milliseconds timeout) {
    wait_until([&] { return !running(); }, timeout);
    // Still -1 if the process outlives the timeout.
    return status_;
}

std::string App::output() const {
    return read_file(log_);
}

void App::key(const std::string& keys) {
    // --sync waits until the window is active, so the keys go to it and not to whatever had focus.
    xdotool({"windowactivate", "--sync", window_});
    xdotool({"key", "--clearmodifiers", keys});
}

void App::click(int x, int y, int button) {
    xdotool({"windowactivate", "--sync", window_});
    // --window makes the coordinates relative to the app's window.
    xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y)});
    xdotool({"click", std::to_string(button)});
}

void App::terminate() {
    // Signals only the app, not its group, and does not wait; wait_exit() collects the status.
    if (pid_ > 0) kill(pid_, SIGTERM);
}

}  // namespace e2e
