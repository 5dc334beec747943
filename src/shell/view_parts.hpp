// What a window adds around its web view, as a browser would: error pages, the loading bar, the find bar, keys,
// the context menu, permission prompts and notifications. Shell internals; never included outside src/shell.
#pragma once

#include <memory>
#include <string>

#include "shell/internal.hpp"

namespace shell::view {

struct ErrorPages;
struct FindBar;

// Everything one window's view parts share. Each part keeps its own state on the web view and frees it with the
// view; main thread only.
struct Parts {
    std::weak_ptr<App::Impl> app;
    std::weak_ptr<detail::WindowCore> core;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    ErrorPages* errors = nullptr;
    FindBar* find = nullptr;
    // The hardware key whose press a shortcut took: its release is kept from the page as well.
    guint16 taken_key = 0;
    bool key_taken = false;
};

// Builds the widgets around `core->view`, connects every part, and returns the widget to pack in its place.
GtkWidget* attach(App::Impl& app, const std::shared_ptr<detail::WindowCore>& core);

// ---- between the parts ----

// Reloads what the user sees: the address an error page stands for, else the page itself.
void reload(Parts& parts);
// Whether an error page is shown now.
bool showing_error_page(const Parts& parts);

// Stops the load in progress, if any; says whether there was one.
bool stop_loading(Parts& parts);

void open_find_bar(Parts& parts);
// Closes the find bar when it is open; says whether it was.
bool close_find_bar(Parts& parts);

// Leaves full screen, the window's and a page element's alike.
void leave_fullscreen(Parts& parts);

// Script world of the shell's own page helpers, out of reach of the page's scripts.
inline constexpr const char* helper_world = "shell-view";

// The parts, one file each.
void attach_error_pages(Parts& parts);
GtkWidget* attach_loading(Parts& parts, GtkWidget* child);
GtkWidget* attach_find_bar(Parts& parts);
void attach_keys(Parts& parts);
void attach_context_menu(Parts& parts);
void attach_permissions(Parts& parts);
void attach_notifications(Parts& parts);

// Whether `uri` may be handed to the default browser: web, mail and phone addresses only.
bool is_external_address(const std::string& uri);

}  // namespace shell::view
