// Browser keys. The page sees a key first, as in a browser: the view sends it to the page and, when the page does
// not handle it, the engine sends the same event through the window again, where the view passes it on and the
// shortcut runs. F11, and Escape in full screen, are the window's alone: no page can keep the user in full screen.
// Alt+Left and Alt+Right are the window's too.
// Ctrl+wheel zooms like the page scripts' zoom keys, after the page's own wheel listeners had their say.
#include "shell/view_parts.hpp"

namespace shell::view {

namespace {

enum class Key { None, Find, Print, Reload, Back, Forward, FullScreen, Escape, Location };

Key classify(const GdkEventKey* event) {
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    const guint ctrl = GDK_CONTROL_MASK, alt = GDK_MOD1_MASK;
    if (modifiers == 0) {
        if (key == GDK_KEY_F5) return Key::Reload;
        if (key == GDK_KEY_F11) return Key::FullScreen;
        if (key == GDK_KEY_Escape) return Key::Escape;
    }
    if (modifiers == ctrl) {
        if (key == GDK_KEY_f) return Key::Find;
        if (key == GDK_KEY_p) return Key::Print;
        if (key == GDK_KEY_r) return Key::Reload;
        if (key == GDK_KEY_l) return Key::Location;
    }
    if (modifiers == alt) {
        if (key == GDK_KEY_Left || key == GDK_KEY_KP_Left) return Key::Back;
        if (key == GDK_KEY_Right || key == GDK_KEY_KP_Right) return Key::Forward;
    }
    return Key::None;
}

bool is_fullscreen(const Parts& parts) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(parts.window));
    return window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN);
}

void print(Parts& parts) {
    // After the key's handling: the print dialog runs a loop of its own.
    auto* view = static_cast<WebKitWebView*>(g_object_ref(parts.view));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) {
            auto* view = static_cast<WebKitWebView*>(data);
            GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
            auto operation = GRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(view));
            g_debug("print dialog opened");
            webkit_print_operation_run_dialog(operation.get(),
                                              GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr);
            return G_SOURCE_REMOVE;
        },
        view, g_object_unref);
}

// Runs the shortcut; says whether it did anything.
bool act(Parts& parts, Key key) {
    switch (key) {
        case Key::Find:
            open_find_bar(parts);
            return true;
        case Key::Print:
            print(parts);
            return true;
        case Key::Reload:
            reload(parts);
            return true;
        case Key::Back:
            if (!webkit_web_view_can_go_back(parts.view)) return false;
            webkit_web_view_go_back(parts.view);
            return true;
        case Key::Forward:
            if (!webkit_web_view_can_go_forward(parts.view)) return false;
            webkit_web_view_go_forward(parts.view);
            return true;
        case Key::Escape:
            if (close_find_bar(parts)) return true;
            if (!stop_loading(parts)) return false;
            g_debug("load stopped");
            return true;
        case Key::Location:
            // The page scripts' prompt; a document without them simply has nothing to show.
            webkit_web_view_evaluate_javascript(parts.view, "showUrlModal();", -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
            return true;
        case Key::FullScreen:
        case Key::None:
            return false;
    }
    return false;
}

void take(Parts& parts, const GdkEventKey* event) {
    parts.taken_key = event->hardware_keycode;
    parts.key_taken = true;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto& parts = *static_cast<Parts*>(data);
    const Key key = classify(event);
    if (key == Key::None) return FALSE;
    // Alt+Left and Alt+Right are the window's: the engine scrolls with Alt+arrows and reports them handled, so they
    // would never come back from the page.
    if (key == Key::Back || key == Key::Forward) {
        if (act(parts, key)) take(parts, event);
        return TRUE;
    }
    if (key == Key::FullScreen || (key == Key::Escape && is_fullscreen(parts))) {
        const bool leave = is_fullscreen(parts);
        g_debug("%s full screen with %s", leave ? "leaving" : "entering", gdk_keyval_name(event->keyval));
        if (leave)
            leave_fullscreen(parts);
        else
            gtk_window_fullscreen(parts.window);
        take(parts, event);
        return TRUE;
    }
    // The focused widget first: the page, or a field of our own such as the find bar's.
    if (gtk_window_propagate_key_event(parts.window, event)) return TRUE;
    const bool acted = act(parts, key);
    g_debug("shortcut key %s not handled by the page%s", gdk_keyval_name(event->keyval),
            acted ? "" : ": nothing to do");
    if (acted) take(parts, event);
    // Handled either way: the window's own handling would hand the key to the page once more.
    return TRUE;
}

// The page saw the key go down; its release is kept from it, or the page scripts, which act on releases, would run
// the same shortcut once more.
gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto& parts = *static_cast<Parts*>(data);
    if (!parts.key_taken || event->hardware_keycode != parts.taken_key) return FALSE;
    parts.key_taken = false;
    return TRUE;
}

// Ctrl+wheel steps the same zoom as the page scripts' keys: stored per site as "htmlZoom", applied to the root
// element, 30% to 200% in steps of 10. Decided after the page's own listeners on the way back up, so a page that
// zooms by itself and cancels the event keeps it. Runs in the shell's world, where the page cannot change it.
constexpr const char* wheel_script = R"JS((() => {
  const threshold = 40;
  let travel = 0;
  let last = 0;
  const step = (direction) => {
    let stored = null;
    try { stored = localStorage.getItem('htmlZoom'); } catch (e) { return; }
    const current = parseInt(stored || '100%', 10);
    const next = direction > 0 ? Math.min(current + 10, 200) : Math.max(current - 10, 30);
    const zoom = `${next}%`;
    const root = document.getElementsByTagName('html')[0];
    if (root) root.style.zoom = zoom;
    try { localStorage.setItem('htmlZoom', zoom); } catch (e) {}
  };
  addEventListener('wheel', (event) => {
    if (!event.ctrlKey || !event.isTrusted) return;
    const decide = (late) => {
      removeEventListener('wheel', decide);
      if (late !== event || late.defaultPrevented) return;
      late.preventDefault();
      const now = Date.now();
      if (now - last > 500 || Math.sign(travel) !== Math.sign(-late.deltaY)) travel = 0;
      last = now;
      // Touchpads send many small deltas, a wheel one large one per notch.
      travel += late.deltaMode === 0 ? -late.deltaY : -late.deltaY * threshold;
      if (Math.abs(travel) < threshold) return;
      step(travel);
      travel = 0;
    };
    addEventListener('wheel', decide, { passive: false });
  }, { capture: true, passive: false });
})();)JS";

}  // namespace

void attach_keys(Parts& parts) {
    g_signal_connect(parts.window, "key-press-event", G_CALLBACK(on_key_press), &parts);
    g_signal_connect(parts.window, "key-release-event", G_CALLBACK(on_key_release), &parts);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(parts.view);
    WebKitUserScript* wheel =
        webkit_user_script_new_for_world(wheel_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, helper_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, wheel);
    webkit_user_script_unref(wheel);
}

}  // namespace shell::view
