#include <glib-unix.h>
#include <libsoup/soup.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "shell/files.hpp"
#include "shell/internal.hpp"

namespace shell {

namespace {

struct Posted {
    std::function<void()> work;
};

gboolean run_posted(gpointer data) {
    static_cast<Posted*>(data)->work();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

}  // namespace

// ---- App::Impl ----

Result<> App::Impl::post(std::function<void()> work) {
    if (!running.load()) return fail("the event loop is not running");
    if (std::this_thread::get_id() == main_thread) {
        work();
        return {};
    }
    // Always queued from other threads: invoking on the default context could run the work right on the calling
    // thread while the loop is between iterations. Default priority: requests run in the order they were made,
    // before redraws and idle work.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(work)}, free_posted);
    return {};
}

WebKitWebContext* App::Impl::ensure_web_context(const std::filesystem::path& directory) {
    if (web_context) return web_context.get();
    data_directory = directory;
    GRef<WebKitWebsiteDataManager> manager;
    if (!directory.empty()) {
        // The site's data belongs to this app alone, not to every WebKitGTK program of the user.
        const char* cache_home = g_get_user_cache_dir();
        const std::string cache = (std::filesystem::path(cache_home) / directory.filename()).string();
        manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
            "base-data-directory", directory.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    }
    web_context = GRef<WebKitWebContext>::adopt(
        manager ? webkit_web_context_new_with_website_data_manager(manager.get()) : webkit_web_context_new());
    if (manager) {
        WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
        const std::string store = (directory / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(cookies, store.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    // One view, one web process; a document cache sized for a single window.
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    register_app_scheme(*this, web_context.get());
    intake = std::make_unique<bridge::Intake>(web_context.get());
    // Whatever the engine would save (attachments, `download` links, blob and data links, form answers) is saved by
    // the application's rules, with the request the page made.
    g_signal_connect(web_context.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                         start_engine_download(*static_cast<App::Impl*>(data), download);
                     }),
                     this);
    return web_context.get();
}

void App::Impl::register_window(const std::shared_ptr<detail::WindowCore>& core) {
    std::lock_guard lock(mutex);
    windows[core->label] = core;
}

void App::Impl::emit_window_event(const std::shared_ptr<detail::WindowCore>& core, WindowEventKind kind,
                                  bool* prevented) {
    if (!window_listener) return;
    WindowEvent event(Window(core), kind);
    window_listener(event);
    if (prevented) *prevented = event.close_prevented();
}

void App::Impl::quit() {
    if (gtk_app) g_application_quit(G_APPLICATION(gtk_app));
}

// ---- App ----

std::optional<Window> App::get_window(const std::string& label) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end() || !it->second->alive.load()) return std::nullopt;
    return Window(it->second);
}

void App::quit() const {
    auto impl = impl_;
    (void)impl_->post([impl] { impl->quit(); });
}

std::filesystem::path App::download_dir() const {
    // GLib reads the XDG user-dirs file; an unset entry comes back as the home folder.
    const char* home = g_get_home_dir();
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (special && *special && (!home || std::string_view(special) != home)) return special;
    return std::filesystem::path(home ? home : "/") / "Downloads";
}

const Context& App::context() const {
    return impl_->context;
}

std::string App::cookie_header(const std::string& url) const {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto impl = impl_;
    auto posted = impl_->post([impl, url, promise] {
        if (!impl->web_context) return promise->set_value("");
        WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(impl->web_context.get());
        WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
        auto* holder = new std::shared_ptr<std::promise<std::string>>(promise);
        webkit_cookie_manager_get_cookies(
            cookies, url.c_str(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<std::string>>> holder(
                    static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
                GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                std::string header;
                if (list) {
                    // libsoup takes a GSList; the cookie manager gives a GList.
                    GSList* slist = nullptr;
                    for (GList* l = list; l; l = l->next) slist = g_slist_prepend(slist, l->data);
                    slist = g_slist_reverse(slist);
                    char* text = soup_cookies_to_cookie_header(slist);
                    if (text) header = text;
                    g_free(text);
                    g_slist_free(slist);
                    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                }
                (*holder)->set_value(header);
            },
            holder);
    });
    if (!posted) return "";
    // The cookie store answers quickly; never let a stuck event loop hang a download forever.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
    return future.get();
}

// ---- Builder ----

struct Builder::State {
    std::shared_ptr<App::Impl> impl = std::make_shared<App::Impl>();
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::menu(Menu menu) {
    state_->impl->menu = std::move(menu);
    return *this;
}
Builder& Builder::on_menu_event(std::function<void(const App&, MenuEvent)> listener) {
    state_->impl->menu_listener = std::move(listener);
    return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    state_->impl->plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::invoke_handler(std::function<void(const App&, Invocation)> handler) {
    state_->impl->invoke_handler = std::move(handler);
    return *this;
}
Builder& Builder::setup(std::function<Result<>(App&)> step) {
    state_->impl->setup = std::move(step);
    return *this;
}
Builder& Builder::tray(Tray tray) {
    state_->impl->tray = std::move(tray);
    return *this;
}
Builder& Builder::on_download(std::function<std::optional<DownloadPlan>(const App&, const EngineDownload&)> handler) {
    state_->impl->download_handler = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(std::function<void(const WindowEvent&)> listener) {
    state_->impl->window_listener = std::move(listener);
    return *this;
}

namespace {

gboolean on_quit_signal(gpointer data) {
    static_cast<App::Impl*>(data)->quit();
    return G_SOURCE_CONTINUE;
}

void present_windows(App::Impl& impl) {
    std::lock_guard lock(impl.mutex);
    for (auto& [label, core] : impl.windows) {
        if (core->window) {
            gtk_window_deiconify(core->window);
            gtk_window_present(core->window);
        }
    }
}

void on_startup(GApplication* app, gpointer) {
    const char* quit_accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", quit_accels);
}

struct RunState {
    App::Impl* impl;
    std::optional<Error> error;
};

void on_activate(GApplication*, gpointer data) {
    auto* run = static_cast<RunState*>(data);
    App::Impl& impl = *run->impl;
    // A second launch of the app lands here in the running instance: bring its window back.
    if (impl.started) return present_windows(impl);
    impl.started = true;
    // Hold the application: its windows only minimize, and quitting is explicit.
    g_application_hold(G_APPLICATION(impl.gtk_app));
    if (impl.tray) create_tray(impl);
    if (impl.setup) {
        App app = impl.handle();
        if (auto result = impl.setup(app); !result) {
            run->error = result.error();
            g_application_quit(G_APPLICATION(impl.gtk_app));
        }
    }
}

}  // namespace

Error Builder::run(Context context) {
    auto impl = state_->impl;
    impl->context = std::move(context);

    const std::string& id = impl->context.bundle_identifier;
    const char* app_id = g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr;
    impl->gtk_app = gtk_application_new(app_id, G_APPLICATION_DEFAULT_FLAGS);
    if (impl->context.settings.product_name) {
        // The window class: what desktop entries and window managers group the app's windows by.
        g_set_prgname(impl->context.settings.product_name->c_str());
        gdk_set_program_class(impl->context.settings.product_name->c_str());
        g_set_application_name(impl->context.settings.product_name->c_str());
    }

    // Quitting: Ctrl+Q, and the usual termination signals; both save state like any normal end.
    auto quit_action = GRef<GSimpleAction>::adopt(g_simple_action_new("quit", nullptr));
    g_signal_connect(quit_action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         static_cast<App::Impl*>(data)->quit();
                     }),
                     impl.get());
    g_action_map_add_action(G_ACTION_MAP(impl->gtk_app), G_ACTION(quit_action.get()));
    g_signal_connect(impl->gtk_app, "startup", G_CALLBACK(on_startup), nullptr);
    guint signals[] = {g_unix_signal_add(SIGTERM, on_quit_signal, impl.get()),
                       g_unix_signal_add(SIGINT, on_quit_signal, impl.get()),
                       g_unix_signal_add(SIGHUP, on_quit_signal, impl.get())};

    RunState run{impl.get(), std::nullopt};
    g_signal_connect(impl->gtk_app, "activate", G_CALLBACK(on_activate), &run);

    impl->main_thread = std::this_thread::get_id();
    impl->running = true;
    char* argv[] = {const_cast<char*>("app"), nullptr};
    const int status = g_application_run(G_APPLICATION(impl->gtk_app), 1, argv);
    for (guint source : signals) g_source_remove(source);

    if (run.error) {
        impl->running = false;
        return *run.error;
    }
    if (status != 0 && !impl->started) {
        impl->running = false;
        return Error{"the application could not be started (status " + std::to_string(status) + ")"};
    }
    if (!impl->started) {
        // Another instance was running and has been asked to show its window.
        std::fflush(nullptr);
        std::_Exit(0);
    }

    // A normal end. Downloads under way stop and leave no file behind; then plugins save their state while the
    // windows still exist.
    cancel_engine_downloads(*impl);
    discard_partial_files();
    {
        App app = impl->handle();
        for (auto& plugin : impl->plugins) plugin->exiting(app);
    }
    impl->running = false;
    // Close the windows so the web processes end cleanly and flush the site's storage.
    std::vector<std::shared_ptr<detail::WindowCore>> cores;
    {
        std::lock_guard lock(impl->mutex);
        for (auto& [label, core] : impl->windows) cores.push_back(core);
    }
    for (auto& core : cores) {
        core->alive = false;
        if (core->window) gtk_widget_destroy(GTK_WIDGET(core->window));
    }
    impl->web_context = {};
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace shell
