// Menus on GTK: a menu bar above the web view. Native items act on the window, its web view and the app.
#include <string_view>

#include "shell/internal.hpp"

namespace shell {

namespace {

// Per-widget state for an activatable item, owned by its signal handler and freed when that
// handler disconnects; the shared core keeps the window's state reachable, and action holds either
// a native item or a custom item's id.
struct ItemData {
    App::Impl* app;
    std::shared_ptr<detail::WindowCore> core;
    std::variant<NativeItem, std::string> action;
};

// "CmdOrCtrl+Shift+L" -> key and modifiers. Unknown parts leave the item without a shortcut.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
    // Builds GTK accelerator syntax and hands it to gtk_accelerator_parse: "CmdOrCtrl+Shift+L"
    // splits at 9 and 15 into "<Primary>", "<Shift>" and the key "l", giving "<Primary><Shift>l".
    std::string gtk;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        // A '+' at the start of a part is the key itself: in "Ctrl++" the search from 5 finds 5,
        // so it retries from 6, finds none, and the last part is "+".
        if (plus == start) plus = text.find('+', start + 1);  // a '+' key
        std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) {
            // A single-character key is lowercased; longer key names such as "F5" go to GTK as
            // written.
            gtk += part.size() == 1 ? std::string(1, static_cast<char>(g_ascii_tolower(part[0]))) : part;
            break;
        }
        // Modifier names match in any case; every part before the last must be one of them, or the
        // item gets no shortcut.
        std::string lower = part;
        for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control" ||
            lower == "cmd" || lower == "command")
            gtk += "<Primary>";
        else if (lower == "shift")
            gtk += "<Shift>";
        else if (lower == "alt" || lower == "option")
            gtk += "<Alt>";
        else if (lower == "super" || lower == "meta")
            gtk += "<Super>";
        else
            return false;
        start = plus + 1;
    }
    // GTK leaves key at 0 for a name it cannot read, which also counts as failure.
    gtk_accelerator_parse(gtk.c_str(), &key, &mods);
    return key != 0;
}

// Editing items run a WebKit editing command on the window's view and do nothing without one;
// window items act on the GTK window; Separator, Hide, HideOthers and ShowAll do nothing.
void perform(NativeItem item, App::Impl& app, detail::WindowCore& core) {
    WebKitWebView* view = core.view;
    auto edit = [&](const char* command) {
        if (view) webkit_web_view_execute_editing_command(view, command);
    };
    switch (item) {
        case NativeItem::Copy:
            return edit(WEBKIT_EDITING_COMMAND_COPY);
        case NativeItem::Cut:
            return edit(WEBKIT_EDITING_COMMAND_CUT);
        case NativeItem::Paste:
            return edit(WEBKIT_EDITING_COMMAND_PASTE);
        case NativeItem::Undo:
            return edit(WEBKIT_EDITING_COMMAND_UNDO);
        case NativeItem::Redo:
            return edit(WEBKIT_EDITING_COMMAND_REDO);
        case NativeItem::SelectAll:
            return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        case NativeItem::ToggleFullScreen:
            // The core's fullscreen flag decides which way the toggle goes.
            if (core.fullscreen)
                gtk_window_unfullscreen(core.window);
            else
                gtk_window_fullscreen(core.window);
            return;
        case NativeItem::Minimize:
            return gtk_window_iconify(core.window);
        case NativeItem::CloseWindow:
            return gtk_window_close(core.window);
        case NativeItem::Quit:
            return app.quit();
        default:
            return;
    }
}

// Once the core no longer has a window, activation does nothing; a custom item's id reaches the
// app's menu listener together with a Window for the core, and is dropped when no listener is set.
void on_activate(GtkMenuItem*, gpointer data) {
    auto& item = *static_cast<ItemData*>(data);
    if (!item.core->window) return;
    if (auto* native = std::get_if<NativeItem>(&item.action)) return perform(*native, *item.app, *item.core);
    if (item.app->menu_listener)
        item.app->menu_listener(item.app->handle(), MenuEvent{std::get<std::string>(item.action), Window(item.core)});
}

// Title carries a GTK mnemonic underscore; accel is in GTK accelerator syntax.
struct NativeLook {
    const char* title;
    const char* accel;
    bool bind;  // editing shortcuts stay with the web view: shown, not bound
};

std::optional<NativeLook> look_of(NativeItem item) {
    switch (item) {
        case NativeItem::Copy:
            return NativeLook{"_Copy", "<Primary>c", false};
        case NativeItem::Cut:
            return NativeLook{"Cu_t", "<Primary>x", false};
        case NativeItem::Paste:
            return NativeLook{"_Paste", "<Primary>v", false};
        case NativeItem::Undo:
            return NativeLook{"_Undo", "<Primary>z", false};
        case NativeItem::Redo:
            return NativeLook{"_Redo", "<Primary><Shift>z", false};
        case NativeItem::SelectAll:
            return NativeLook{"Select _All", "<Primary>a", false};
        case NativeItem::ToggleFullScreen:
            return NativeLook{"Toggle _Full Screen", "F11", true};
        case NativeItem::Minimize:
            return NativeLook{"Mi_nimize", "<Primary>m", true};
        case NativeItem::CloseWindow:
            return NativeLook{"_Close Window", "<Primary>w", true};
        case NativeItem::Quit:
            return NativeLook{"_Quit", "<Primary>q", false};  // bound app-wide already
        default:
            return std::nullopt;  // Hide, Hide Others, Show All: no counterpart here
    }
}

// The destroy notify frees the ItemData when the handler goes, so each item widget owns exactly
// one.
void attach(GtkWidget* widget, ItemData* data) {
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_activate), data,
        [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
}

// Recurses through submenus with bar false, sharing one accel group and core across the whole
// tree; entries that yield no widget are skipped.
GtkWidget* build_menu(App::Impl& app, const Menu& menu, const std::shared_ptr<detail::WindowCore>& core,
                      GtkAccelGroup* accels, bool bar) {
    GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
    if (!bar) gtk_menu_set_accel_group(GTK_MENU(shell), accels);
    for (const auto& entry : menu.entries) {
        GtkWidget* widget = nullptr;
        if (auto* native = std::get_if<NativeItem>(&entry)) {
            // Native items with no look, such as Hide, leave widget null and are not appended.
            if (*native == NativeItem::Separator) {
                widget = gtk_separator_menu_item_new();
            } else if (auto look = look_of(*native)) {
                widget = gtk_menu_item_new_with_mnemonic(look->title);
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(look->accel, &key, &mods);
                // Bound shortcuts go into the group and activate the item; unbound ones are only
                // drawn on the label, so the key press stays with the web view.
                if (look->bind)
                    gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
                else
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, mods);
                attach(widget, new ItemData{&app, core, *native});
            }
        } else if (auto* custom = std::get_if<CustomItem>(&entry)) {
            // Only a selected custom item becomes a check menu item, shown ticked; an unselected
            // one is a plain item.
            widget = custom->selected ? gtk_check_menu_item_new_with_label(custom->title.c_str())
                                      : gtk_menu_item_new_with_label(custom->title.c_str());
            if (custom->selected) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
            gtk_widget_set_sensitive(widget, custom->enabled);
            guint key = 0;
            GdkModifierType mods{};
            // A missing or unreadable accelerator leaves the item without a shortcut rather than
            // failing the menu.
            if (!custom->accelerator.empty() && parse_accelerator(custom->accelerator, key, mods))
                gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
            attach(widget, new ItemData{&app, core, custom->id});
        } else if (auto* sub = std::get_if<Submenu>(&entry)) {
            widget = gtk_menu_item_new_with_mnemonic(sub->title.c_str());
            gtk_widget_set_sensitive(widget, sub->enabled);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(app, sub->menu, core, accels, false));
        }
        if (widget) gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
    return shell;
}

}  // namespace

GtkWidget* build_menu_bar(App::Impl& app, const Menu& menu, const std::shared_ptr<detail::WindowCore>& core,
                          GtkAccelGroup* accels) {
    return build_menu(app, menu, core, accels, true);
}

}  // namespace shell
