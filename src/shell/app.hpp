// The application: builder, event loop, window registry and the calls that pages make through the page bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/download.hpp"
#include "shell/error.hpp"
#include "shell/menu.hpp"
#include "shell/settings.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace shell {

class App;

struct MenuEvent {
    std::string id;
    Window window;
};

enum class WindowEventKind { CloseRequested, Destroyed };

class WindowEvent {
  public:
    WindowEvent(Window window, WindowEventKind kind) : window_(std::move(window)), kind_(kind) {}
    const Window& window() const { return window_; }
    WindowEventKind kind() const { return kind_; }
    // For CloseRequested: keep the window open.
    void prevent_close() const { *prevented_ = true; }
    bool close_prevented() const { return *prevented_; }

  private:
    Window window_;
    WindowEventKind kind_;
    std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

// Settles a page's promise exactly once, from any thread. Dropping it unsettled rejects the promise.
class Responder {
  public:
    struct State;
    explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // `json` is the result as JSON text ("null" for nothing).
    void resolve(std::string json = "null") const;
    // The result is these bytes; the page gets them as a Uint8Array.
    void resolve_bytes(std::vector<std::uint8_t> bytes) const;
    void reject(std::string message) const;

  private:
    std::shared_ptr<State> state_;
};

// A call of __HOST__.invoke(command, args) that the shell does not answer itself.
struct Invocation {
    std::string command;
    std::string args_json;  // the argument object as JSON text; {"$bytes": i} in it stands for buffers[i]
    // The byte buffers of the call (typed arrays, DataView, ArrayBuffer in the page's arguments), in index order.
    std::vector<std::vector<std::uint8_t>> buffers;
    Window window;         // the window of the calling page
    std::string page_url;  // the URL of the calling frame
    Responder responder;
};

// Extensions of the shell that see windows come and go and the application end.
class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Main thread, right after a window's native parts exist and before the caller sees it.
    virtual void window_created(const Window& window) = 0;
    // Main thread, once, while the application ends normally.
    virtual void exiting(App& app) = 0;
};

// The running application. Window lookup and quit may be used from any thread.
class App {
  public:
    std::optional<Window> get_window(const std::string& label) const;
    void quit() const;
    // The user's download folder (XDG), else ~/Downloads. Not created.
    std::filesystem::path download_dir() const;
    const Context& context() const;
    // The Cookie header the web views would send to `url` ("" when none). Waits for the event loop: never call it
    // on the main thread.
    std::string cookie_header(const std::string& url) const;

    struct Impl;
    explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<Impl>& impl() const { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;

    Builder& menu(Menu menu);
    Builder& on_menu_event(std::function<void(const App&, MenuEvent)> listener);
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(std::function<void(const App&, Invocation)> handler);
    // Runs once, on the main thread, before the event loop starts.
    Builder& setup(std::function<Result<>(App&)> step);
    Builder& on_window_event(std::function<void(const WindowEvent&)> listener);
    // Shows an icon in the status area with the context's tray image.
    Builder& tray(Tray tray);
    // Decides, on the main thread, how to save each download the web engine starts by itself; no plan (or no
    // handler) cancels it. Downloads still running when the application quits are cancelled and leave nothing.
    Builder& on_download(std::function<std::optional<DownloadPlan>(const App&, const EngineDownload&)> handler);

    // Builds the application and runs its event loop. Returns only when the application could not be built or
    // started; a normal end exits the process with status 0 after the plugins' exit handling.
    Error run(Context context);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace shell
