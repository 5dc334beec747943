// The loading bar: a thin bar along the top of the view while a page takes longer than a moment to load. Quick loads
// never show it, so it does not flicker on every click.
#include "shell/view_parts.hpp"

namespace shell::view {

struct Loading {
    Parts* parts = nullptr;
    GtkWidget* bar = nullptr;
    guint timer = 0;

    ~Loading() {
        if (timer) g_source_remove(timer);
    }
};

namespace {

constexpr guint show_after_ms = 500;

gboolean show_bar(gpointer data) {
    auto& loading = *static_cast<Loading*>(data);
    loading.timer = 0;
    if (webkit_web_view_is_loading(loading.parts->view)) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(loading.bar),
                                      webkit_web_view_get_estimated_load_progress(loading.parts->view));
        gtk_widget_show(loading.bar);
        g_debug("loading bar shown");
    }
    return G_SOURCE_REMOVE;
}

void hide_bar(Loading& loading) {
    if (loading.timer) g_source_remove(loading.timer);
    loading.timer = 0;
    if (gtk_widget_get_visible(loading.bar)) g_debug("loading bar hidden");
    gtk_widget_hide(loading.bar);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& loading = *static_cast<Loading*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        if (!loading.timer && !gtk_widget_get_visible(loading.bar))
            loading.timer = g_timeout_add(show_after_ms, show_bar, &loading);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        hide_bar(loading);
    }
}

void on_progress(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto& loading = *static_cast<Loading*>(data);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(loading.bar), webkit_web_view_get_estimated_load_progress(view));
}

// A load can also end without a finished event, when it is stopped before it really started.
void on_is_loading(WebKitWebView* view, GParamSpec*, gpointer data) {
    if (!webkit_web_view_is_loading(view)) hide_bar(*static_cast<Loading*>(data));
}

}  // namespace

GtkWidget* attach_loading(Parts& parts, GtkWidget* child) {
    auto* loading = new Loading;
    loading->parts = &parts;
    g_object_set_data_full(G_OBJECT(parts.view), "shell-loading", loading,
                           [](gpointer data) { delete static_cast<Loading*>(data); });

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), child);
    loading->bar = gtk_progress_bar_new();
    // The on-screen-display style is the thin bar that browsers draw over the page.
    gtk_style_context_add_class(gtk_widget_get_style_context(loading->bar), "osd");
    gtk_widget_set_halign(loading->bar, GTK_ALIGN_FILL);
    gtk_widget_set_valign(loading->bar, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(loading->bar, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), loading->bar);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), loading->bar, TRUE);

    g_signal_connect(parts.view, "load-changed", G_CALLBACK(on_load_changed), loading);
    g_signal_connect(parts.view, "notify::estimated-load-progress", G_CALLBACK(on_progress), loading);
    g_signal_connect(parts.view, "notify::is-loading", G_CALLBACK(on_is_loading), loading);
    return overlay;
}

bool stop_loading(Parts& parts) {
    if (!webkit_web_view_is_loading(parts.view)) return false;
    webkit_web_view_stop_loading(parts.view);
    return true;
}

}  // namespace shell::view
