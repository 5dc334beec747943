/*
 * Assembles the browser-like parts around one window's web view and holds helpers they share.
 * attach creates the Parts record and ties its lifetime to the view. It then packs the find bar
 * above the loading wrapper and connects the remaining parts.
 */
#include "shell/view_parts.hpp"

namespace shell::view {

GtkWidget* attach(App::Impl& app, const std::shared_ptr<detail::WindowCore>& core) {
    auto* parts = new Parts;
    parts->app = app.weak_from_this();
    parts->core = core;
    parts->window = core->window;
    parts->view = core->view;
    // Freed along with the view. It holds only weak references to the app and the window core, so
    // it does not keep them alive.
    g_object_set_data_full(G_OBJECT(core->view), "shell-view-parts", parts,
                           [](gpointer data) { delete static_cast<Parts*>(data); });

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), attach_find_bar(*parts), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), attach_loading(*parts, GTK_WIDGET(core->view)), TRUE, TRUE, 0);
    attach_error_pages(*parts);
    attach_keys(*parts);
    attach_context_menu(*parts);
    attach_permissions(*parts);
    return box;
}

void leave_fullscreen(Parts& parts) {
    gtk_window_unfullscreen(parts.window);
    // An element the page put in full screen leaves it too; the call runs in the shell's own world, where the
    // page cannot have replaced it.
    static constexpr const char* script =
        "if (document.fullscreenElement || document.webkitFullscreenElement) document.exitFullscreen();";
    // No callback is passed, so the result of the script is not reported back.
    webkit_web_view_evaluate_javascript(parts.view, script, -1, helper_world, nullptr, nullptr, nullptr, nullptr);
}

bool is_external_address(const std::string& uri) {
    char* scheme = g_uri_parse_scheme(uri.c_str());
    if (!scheme) return false;
    const std::string lower = [&] {
        std::string out = scheme;
        for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
        return out;
    }();
    g_free(scheme);
    // The scheme is compared in lower case, so "HTTPS:" counts. Text without a scheme is never
    // external.
    return lower == "http" || lower == "https" || lower == "mailto" || lower == "tel";
}

}  // namespace shell::view
