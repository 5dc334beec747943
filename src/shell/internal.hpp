// Shell internals shared by its GTK/WebKit translation units. Never included outside src/shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/intake.hpp"

namespace shell {

// Owns one reference to a GObject. Adopt takes over a reference the caller owns; sink takes a floating one.
template <class T>
class GRef {
  public:
    GRef() = default;
    static GRef adopt(T* object) { return GRef(object); }
    static GRef ref(T* object) { return GRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    static GRef ref_sink(T* object) { return GRef(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr); }
    GRef(const GRef& other) : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GRef() {
        if (object_) g_object_unref(object_);
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    explicit GRef(T* object) : object_(object) {}
    T* object_ = nullptr;
};

namespace detail {

struct WindowCore {
    std::string label;
    std::string user_agent;
    std::weak_ptr<App::Impl> app;
    std::atomic<bool> alive{true};

    // Main thread only from here on.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool fullscreen = false;
    bool minimized = false;
    bool maximized = false;
    // The press that a drag started by the page refers to.
    bool button_held = false;
    guint button = 0;
    int press_x_root = 0, press_y_root = 0;
    guint32 press_time = 0;
    std::vector<gulong> view_handlers;
};

}  // namespace detail

// The page bridge: scripts and message handler. The access rule itself is bridge_access (settings.hpp).
namespace bridge {

// Calls and answers too large for one message cross in pieces: a call's texts are sent ahead and held here until the
// call names them; a large answer is held here until the relay has fetched all its pieces. Shared by every thread
// that answers calls. What is held is bounded: past the bound the oldest transfers are dropped, and their calls fail.
class Transfers {
  public:
    // The bytes of one message piece at most (texts of ASCII or UTF-8).
    static constexpr std::size_t piece = 1 << 20;

    // Adds piece number `seq` of the upload `id`, to its part `part`: part 0 is the argument text, part n the base64
    // text of buffer n.
    Result<> add_upload(const std::string& id, std::size_t part, std::size_t seq, std::string_view text);
    // Takes the upload `id` of `parts` parts: the argument text and the byte buffers.
    Result<std::pair<std::string, std::vector<std::vector<std::uint8_t>>>> take_upload(const std::string& id,
                                                                                       std::size_t parts);
    // Holds an answer as pieces: JSON text cut between characters, or bytes as base64 text. Returns its name and
    // the number of pieces.
    std::pair<std::string, std::size_t> add_download(const std::string& json);
    std::pair<std::string, std::size_t> add_download(const std::vector<std::uint8_t>& bytes);
    // Piece `index` of a held answer; the answer is let go with its last piece.
    Result<std::string> take_piece(const std::string& id, std::size_t index);

  private:
    struct Upload {
        std::uint64_t order = 0;
        std::size_t pieces = 0;
        std::string args;
        std::vector<std::vector<std::uint8_t>> buffers;
    };
    struct Download {
        std::uint64_t order = 0;
        std::vector<std::string> pieces;
    };
    void make_room();  // with the lock held
    std::pair<std::string, std::size_t> hold(std::vector<std::string> pieces);

    std::mutex mutex_;
    std::map<std::string, Upload> uploads_;
    std::map<std::string, Download> downloads_;
    std::uint64_t next_ = 0;
    std::size_t held_ = 0;
};

}  // namespace bridge

struct Responder::State {
    GRef<JSCContext> context;
    WebKitScriptMessageReply* reply = nullptr;  // main thread only; referenced
    std::weak_ptr<App::Impl> app;
    std::atomic<bool> settled{false};
    ~State();
    // `text` is the result as JSON text or the error message; a result in `bytes` goes to the page as a Uint8Array.
    void settle(bool ok, std::string text, std::optional<std::vector<std::uint8_t>> bytes = std::nullopt);
};

struct App::Impl : std::enable_shared_from_this<App::Impl> {
    Context context;
    GtkApplication* gtk_app = nullptr;
    std::atomic<bool> running{false};
    std::thread::id main_thread;  // the thread that runs the event loop; set before it starts
    bool started = false;

    std::optional<Menu> menu;
    std::function<void(const App&, MenuEvent)> menu_listener;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::function<void(const App&, Invocation)> invoke_handler;
    std::function<Result<>(App&)> setup;
    std::function<void(const WindowEvent&)> window_listener;
    std::optional<Tray> tray;
    GRef<GObject> tray_icon;  // AppIndicator, main thread only
    std::function<std::optional<DownloadPlan>(const App&, const EngineDownload&)> download_handler;
    std::vector<GRef<WebKitDownload>> downloads;  // engine downloads under way, main thread only

    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<detail::WindowCore>> windows;  // guarded by mutex

    bridge::Transfers transfers;

    // Shared by every web view of the app: one set of processes, one cookie store.
    GRef<WebKitWebContext> web_context;
    std::filesystem::path data_directory;
    // Made with the web context, main thread only.
    std::unique_ptr<bridge::Intake> intake;

    // Runs `work` on the main thread: at once when called there, else posted to the event loop. Fails when the
    // event loop no longer runs.
    Result<> post(std::function<void()> work);

    App handle() { return App(shared_from_this()); }
    WebKitWebContext* ensure_web_context(const std::filesystem::path& data_directory);
    void register_window(const std::shared_ptr<detail::WindowCore>& core);
    void emit_window_event(const std::shared_ptr<detail::WindowCore>& core, WindowEventKind kind, bool* prevented);
    void quit();
};

namespace bridge {
// Installs the bridge into a web view's content manager (after the window's own scripts).
void install(App::Impl& app, const std::shared_ptr<detail::WindowCore>& core, WebKitUserContentManager* manager);
}  // namespace bridge

// The app-local origin.
void register_app_scheme(App::Impl& app, WebKitWebContext* context);

// Saves a download the engine started, as the application's download handler says, or cancels it.
void start_engine_download(App::Impl& app, WebKitDownload* download);
// Cancels the engine downloads under way and waits (briefly) until the engine has let go of their files.
void cancel_engine_downloads(App::Impl& app);

// Sends navigations to addresses a web view cannot show (mail and phone links) to their default handler.
void route_external_schemes(WebKitWebView* view);

// Creates the status-area icon described by `app.tray`.
void create_tray(App::Impl& app);

// The GTK side of menus.
GtkWidget* build_menu_bar(App::Impl& app, const Menu& menu, const std::shared_ptr<detail::WindowCore>& core,
                          GtkAccelGroup* accels);

}  // namespace shell
