#include <cmath>

#include "shell/internal.hpp"
#include "shell/view_parts.hpp"

namespace shell {

namespace {

std::shared_ptr<App::Impl> app_of(const std::shared_ptr<detail::WindowCore>& core) {
    return core ? core->app.lock() : nullptr;
}

// Carries a request for a window to the event loop; it is dropped there when the window is gone.
Result<> request(const std::shared_ptr<detail::WindowCore>& core, std::function<void(detail::WindowCore&)> action) {
    auto app = app_of(core);
    if (!app) return fail("the application has ended");
    if (!core->alive.load()) return fail("the window `" + core->label + "` has been destroyed");
    return app->post([core, action = std::move(action)] {
        if (core->alive.load() && core->window) action(*core);
    });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& core = *static_cast<std::shared_ptr<detail::WindowCore>*>(data);
    auto app = app_of(core);
    if (!app) return FALSE;
    bool prevented = false;
    app->emit_window_event(core, WindowEventKind::CloseRequested, &prevented);
    return prevented ? TRUE : FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& core = *static_cast<std::shared_ptr<detail::WindowCore>*>(data);
    core->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    core->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    core->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    return FALSE;
}

// Remembers the press a page-initiated window drag refers to.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& core = *static_cast<std::shared_ptr<detail::WindowCore>*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
        core->button_held = true;
        core->button = event->button;
        core->press_x_root = static_cast<int>(std::lround(event->x_root));
        core->press_y_root = static_cast<int>(std::lround(event->y_root));
        core->press_time = event->time;
    }
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    (*static_cast<std::shared_ptr<detail::WindowCore>*>(data))->button_held = false;
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& core = *static_cast<std::shared_ptr<detail::WindowCore>*>(data);
    core->alive = false;
    core->window = nullptr;
    core->view = nullptr;
    if (auto app = app_of(core)) {
        if (app->intake) app->intake->forget(core.get());
        app->emit_window_event(core, WindowEventKind::Destroyed, nullptr);
    }
}

gboolean on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& core = *static_cast<std::shared_ptr<detail::WindowCore>*>(data);
    // The page that was sending large buffers is gone with its calls.
    if (event == WEBKIT_LOAD_COMMITTED)
        if (auto app = app_of(core); app && app->intake) app->intake->forget(core.get());
    if (event == WEBKIT_LOAD_FINISHED) g_debug("page loaded: %s", webkit_web_view_get_uri(view));
    return FALSE;
}

// Window lists and task switchers show the page's title (unread counts included) and the app's name when it has none.
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    const auto& fallback = *static_cast<std::string*>(data);
    const char* title = webkit_web_view_get_title(view);
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(window)) gtk_window_set_title(GTK_WINDOW(window), title && *title ? title : fallback.c_str());
}

void set_icon(GtkWindow* window, const std::vector<EmbeddedFile>& sizes) {
    std::vector<GRef<GdkPixbuf>> pixbufs;
    for (const EmbeddedFile& image : sizes) {
        const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
        std::optional<std::string> decoded = decode(image);
        if (!decoded || width <= 0 || height <= 0 || decoded->size() != size_t(width) * size_t(height) * 4) {
            g_warning("the window icon `%.*s` could not be decoded", int(image.key.size()), image.key.data());
            continue;
        }
        auto* pixels = new std::string(std::move(*decoded));
        pixbufs.push_back(GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
            reinterpret_cast<const guchar*>(pixels->data()), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
            [](guchar*, gpointer data) { delete static_cast<std::string*>(data); }, pixels)));
    }
    if (pixbufs.empty()) return;
    GList* list = nullptr;
    for (auto& pixbuf : pixbufs) list = g_list_append(list, pixbuf.get());
    gtk_window_set_icon_list(window, list);
    // The app's dialogs (printing, file choosers) carry the same icon.
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
}

// Only notes the failure: a handler that said it handled it would keep the error pages from seeing it.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    g_debug("page failed to load: %s: %s", uri, error ? error->message : "");
    return FALSE;
}

// A GPU shows up as a DRM render node. Without one, GL runs on the CPU (llvmpipe), and WebKit's GL compositing costs
// a web process about 100 MB and a core's worth of drawing for every animated frame, for nothing a page can see.
bool has_render_node() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (g_str_has_prefix(name, "renderD")) {
            found = true;
            break;
        }
    }
    g_dir_close(dir);
    return found;
}

void free_core_ref(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<detail::WindowCore>*>(data);
}

template <class Handler>
gulong connect(gpointer instance, const char* signal, Handler handler,
               const std::shared_ptr<detail::WindowCore>& core) {
    return g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::shared_ptr<detail::WindowCore>(core),
                                 free_core_ref, GConnectFlags(0));
}

}  // namespace

// ---- Window ----

const std::string& Window::label() const {
    return core_->label;
}
const std::string& Window::user_agent() const {
    return core_->user_agent;
}

Result<> Window::show() const {
    return request(core_, [](detail::WindowCore& core) { gtk_widget_show(GTK_WIDGET(core.window)); });
}

Result<> Window::hide() const {
    return request(core_, [](detail::WindowCore& core) { gtk_widget_hide(GTK_WIDGET(core.window)); });
}

Result<> Window::minimize() const {
    return request(core_, [](detail::WindowCore& core) { gtk_window_iconify(core.window); });
}

Result<> Window::present() const {
    return request(core_, [](detail::WindowCore& core) {
        gtk_widget_show(GTK_WIDGET(core.window));
        gtk_window_deiconify(core.window);
        gtk_window_present(core.window);
    });
}

Result<> Window::set_fullscreen(bool on) const {
    return request(core_, [on](detail::WindowCore& core) {
        if (on)
            gtk_window_fullscreen(core.window);
        else
            gtk_window_unfullscreen(core.window);
    });
}

Result<> Window::eval(std::string script) const {
    return request(core_, [script = std::move(script)](detail::WindowCore& core) {
        if (core.view)
            webkit_web_view_evaluate_javascript(core.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    });
}

bool Window::is_fullscreen() const {
    return core_->fullscreen;
}

// ---- WindowBuilder ----

WindowBuilder::WindowBuilder(App& app, std::string label, std::string location)
    : app_(app), label_(std::move(label)), location_(std::move(location)) {}

WindowBuilder& WindowBuilder::title(std::string title) {
    title_ = std::move(title);
    return *this;
}
WindowBuilder& WindowBuilder::icon(std::vector<EmbeddedFile> sizes) {
    icon_ = std::move(sizes);
    return *this;
}
WindowBuilder& WindowBuilder::user_agent(std::string user_agent) {
    user_agent_ = std::move(user_agent);
    return *this;
}
WindowBuilder& WindowBuilder::visible(bool visible) {
    visible_ = visible;
    return *this;
}
WindowBuilder& WindowBuilder::resizable(bool resizable) {
    resizable_ = resizable;
    return *this;
}
WindowBuilder& WindowBuilder::fullscreen(bool fullscreen) {
    fullscreen_ = fullscreen;
    return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
    width_ = width;
    height_ = height;
    return *this;
}
WindowBuilder& WindowBuilder::disable_file_drop_handler() {
    // A GTK window has no file-drop handling of its own: drops already reach the page as drag and drop.
    return *this;
}
WindowBuilder& WindowBuilder::initialization_script(std::string source) {
    scripts_.push_back(std::move(source));
    return *this;
}
WindowBuilder& WindowBuilder::user_style_sheet(std::string source, StyleLevel level) {
    style_sheets_.emplace_back(std::move(source), level);
    return *this;
}
WindowBuilder& WindowBuilder::data_directory(std::filesystem::path directory) {
    data_directory_ = std::move(directory);
    return *this;
}

Result<Window> WindowBuilder::build() {
    auto& impl = *app_.impl();
    if (app_.get_window(label_)) return fail("a window labelled `" + label_ + "` already exists");
    if (!(width_ > 0) || !(height_ > 0) || !std::isfinite(width_) || !std::isfinite(height_))
        return fail("invalid window size " + std::to_string(width_) + " x " + std::to_string(height_));

    auto core = std::make_shared<detail::WindowCore>();
    core->label = label_;
    core->app = impl.weak_from_this();

    WebKitWebContext* context = impl.ensure_web_context(data_directory_);
    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const std::string& source : scripts_) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    for (const auto& [source, level] : style_sheets_) {
        const auto add = [&](WebKitUserStyleLevel as) {
            WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, as, nullptr, nullptr);
            webkit_user_content_manager_add_style_sheet(content.get(), sheet);
            webkit_user_style_sheet_unref(sheet);
        };
        // WebKit leaves author-level sheets out of a standards-mode document that has no usable style sheet of its
        // own (none at all, or only ones its policy refused). A user-level copy stands in there, where no rule of the
        // page can outweigh it anyway, and loses to the author-level one everywhere else.
        add(WEBKIT_USER_STYLE_LEVEL_USER);
        if (level == StyleLevel::Author) add(WEBKIT_USER_STYLE_LEVEL_AUTHOR);
    }
    bridge::install(impl, core, content.get());

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!user_agent_.empty()) webkit_settings_set_user_agent(settings, user_agent_.c_str());
    core->user_agent = webkit_settings_get_user_agent(settings);
    // Page scripts ask for fullscreen through the bridge; the page's own Fullscreen API stays available too.
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    // The clipboard may hold anything the user copied anywhere: a page reads it only through the user's own paste.
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // Drawn on the CPU without compositing when there is no GPU; WebGL still draws.
    static const bool gpu = has_render_node();
    if (!gpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* window = gtk_application_window_new(impl.gtk_app);
    core->window = GTK_WINDOW(window);
    core->view = view;
    gtk_window_set_title(core->window, title_.c_str());
    set_icon(core->window, icon_);
    gtk_window_set_resizable(core->window, resizable_);
    gtk_window_set_default_size(core->window, static_cast<int>(std::lround(width_)),
                                static_cast<int>(std::lround(height_)));
    if (!resizable_)
        gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(std::lround(width_)),
                                    static_cast<int>(std::lround(height_)));

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (impl.menu) {
        auto accels = GRef<GtkAccelGroup>::adopt(gtk_accel_group_new());
        gtk_window_add_accel_group(core->window, accels.get());
        gtk_box_pack_start(GTK_BOX(box), build_menu_bar(impl, *impl.menu, core, accels.get()), FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), view::attach(impl, core), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(box);

    connect(window, "delete-event", on_delete, core);
    connect(window, "window-state-event", on_window_state, core);
    connect(window, "destroy", on_destroy, core);
    connect(view, "button-press-event", on_button_press, core);
    connect(view, "button-release-event", on_button_release, core);
    connect(view, "load-changed", on_load_changed, core);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect_data(
        view, "notify::title", G_CALLBACK(on_title_changed), new std::string(title_),
        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
    route_external_schemes(view);

    impl.register_window(core);
    Window handle(core);
    for (auto& plugin : impl.plugins) plugin->window_created(handle);
    if (fullscreen_) gtk_window_fullscreen(core->window);

    webkit_web_view_load_uri(view, resolve_app_location(location_).c_str());
    if (visible_) gtk_widget_show(window);
    return handle;
}

}  // namespace shell
