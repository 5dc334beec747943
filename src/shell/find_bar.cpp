// The find bar: searches the page as you type, counts the matches, Enter and Shift+Enter step through them, Escape
// closes it and gives the keyboard back to the page.
#include "shell/view_parts.hpp"

namespace shell::view {

// The widgets and view that the callbacks reach through the `data` pointer. There is one per view,
// and it is freed together with the view.
struct FindBar {
    Parts* parts = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* matches = nullptr;
};

namespace {

// Wrap-around makes Enter after the last match go back to the first.
constexpr guint find_options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
// The cap given to WebKit for both searching and counting. A count that reaches it reads "More
// than 9999 matches".
constexpr guint most_matches = 10000;

WebKitFindController* controller(FindBar& find) {
    return webkit_web_view_get_find_controller(find.parts->view);
}

void set_matches(FindBar& find, const std::string& text) {
    gtk_label_set_text(GTK_LABEL(find.matches), text.c_str());
    g_debug("find bar: %s", text.empty() ? "(empty)" : text.c_str());
}

// Empty text ends the search, which clears the highlights, and blanks the label. Otherwise the
// first match is shown, and a count is requested that arrives later through `on_counted` or
// `on_failed`.
void on_search_changed(GtkSearchEntry* entry, gpointer data) {
    auto& find = *static_cast<FindBar*>(data);
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    if (!text || !*text) {
        webkit_find_controller_search_finish(controller(find));
        set_matches(find, "");
        return;
    }
    webkit_find_controller_search(controller(find), text, find_options, most_matches);
    webkit_find_controller_count_matches(controller(find), text, find_options, most_matches);
}

// `search_next` continues the search that `on_search_changed` last started, so nothing is done
// while the text is empty.
void next(FindBar& find) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(find.entry));
    if (text && *text) webkit_find_controller_search_next(controller(find));
}

void previous(FindBar& find) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(find.entry));
    if (text && *text) webkit_find_controller_search_previous(controller(find));
}

// For example, a count of 1 gives "1 match", 37 gives "37 matches", and 10000 gives "More than
// 9999 matches".
void on_counted(WebKitFindController*, guint count, gpointer data) {
    auto& find = *static_cast<FindBar*>(data);
    if (count == 0)
        set_matches(find, "No matches");
    else if (count == 1)
        set_matches(find, "1 match");
    else if (count >= most_matches)
        set_matches(find, "More than " + std::to_string(most_matches - 1) + " matches");
    else
        set_matches(find, std::to_string(count) + " matches");
}

void on_failed(WebKitFindController*, gpointer data) {
    set_matches(*static_cast<FindBar*>(data), "No matches");
}

// Returning TRUE keeps the entry from handling Enter itself. Any other key returns FALSE and
// passes on, so typing and Escape still work.
gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto& find = *static_cast<FindBar*>(data);
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter) {
        if (event->state & GDK_SHIFT_MASK)
            previous(find);
        else
            next(find);
        return TRUE;
    }
    return FALSE;
}

// Runs on each change of the mode but acts only on closing, whether by the close button, Escape or
// `close_find_bar`.
void on_mode(GObject* bar, GParamSpec*, gpointer data) {
    auto& find = *static_cast<FindBar*>(data);
    if (gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar))) return;
    webkit_find_controller_search_finish(controller(find));
    gtk_widget_grab_focus(GTK_WIDGET(find.parts->view));
    g_debug("find bar closed");
}

// A button that cannot take focus leaves the keyboard in the entry after a click.
GtkWidget* icon_button(const char* icon, const char* tooltip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, tooltip);
    gtk_widget_set_can_focus(button, FALSE);
    return button;
}

}  // namespace

// Must run before `open_find_bar` or `close_find_bar`, which both dereference `parts.find`. The
// caller packs the returned bar.
GtkWidget* attach_find_bar(Parts& parts) {
    auto* find = new FindBar;
    find->parts = &parts;
    parts.find = find;
    g_object_set_data_full(G_OBJECT(parts.view), "shell-find-bar", find,
                           [](gpointer data) { delete static_cast<FindBar*>(data); });

    find->bar = gtk_search_bar_new();
    gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(find->bar), TRUE);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    find->entry = gtk_search_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(find->entry), 30);
    GtkWidget* up = icon_button("go-up-symbolic", "Previous match (Shift+Enter)");
    GtkWidget* down = icon_button("go-down-symbolic", "Next match (Enter)");
    find->matches = gtk_label_new("");
    gtk_box_pack_start(GTK_BOX(row), find->entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), up, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), down, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), find->matches, FALSE, FALSE, 6);
    gtk_container_add(GTK_CONTAINER(find->bar), row);
    // Needed because the entry sits in a box rather than directly in the bar; it lets the bar
    // handle keys such as Escape for it.
    gtk_search_bar_connect_entry(GTK_SEARCH_BAR(find->bar), GTK_ENTRY(find->entry));
    gtk_widget_show_all(row);

    g_signal_connect(find->entry, "search-changed", G_CALLBACK(on_search_changed), find);
    g_signal_connect(find->entry, "key-press-event", G_CALLBACK(on_entry_key), find);
    // The unary `+` turns each capture-free lambda into a plain function pointer for G_CALLBACK.
    // The swapped connection passes `find` as its only argument.
    g_signal_connect_swapped(find->entry, "next-match", G_CALLBACK(+[](FindBar* f) { next(*f); }), find);
    g_signal_connect_swapped(find->entry, "previous-match", G_CALLBACK(+[](FindBar* f) { previous(*f); }), find);
    g_signal_connect_swapped(up, "clicked", G_CALLBACK(+[](FindBar* f) { previous(*f); }), find);
    g_signal_connect_swapped(down, "clicked", G_CALLBACK(+[](FindBar* f) { next(*f); }), find);
    g_signal_connect(find->bar, "notify::search-mode-enabled", G_CALLBACK(on_mode), find);
    WebKitFindController* finder = webkit_web_view_get_find_controller(parts.view);
    // The answers to `count_matches` and the searches come back asynchronously through these two
    // signals.
    g_signal_connect(finder, "counted-matches", G_CALLBACK(on_counted), find);
    g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(on_failed), find);
    return find->bar;
}

void open_find_bar(Parts& parts) {
    FindBar& find = *parts.find;
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(find.bar), TRUE);
    g_debug("find bar opened");
    gtk_widget_grab_focus(find.entry);
    // Searching again for the same text picks up from the page as it is now.
    gtk_editable_select_region(GTK_EDITABLE(find.entry), 0, -1);
    if (*gtk_entry_get_text(GTK_ENTRY(find.entry))) on_search_changed(GTK_SEARCH_ENTRY(find.entry), &find);
}

// Returns false, doing nothing, when the bar is already closed. Closing it runs `on_mode`.
bool close_find_bar(Parts& parts) {
    FindBar& find = *parts.find;
    if (!gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(find.bar))) return false;
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(find.bar), FALSE);
    return true;
}

}  // namespace shell::view
