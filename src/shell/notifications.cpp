// Web notifications as desktop notifications, through the desktop's notification server on the session bus, with
// the app's name and icon. Clicking one brings the window back and tells the page, as a browser does.
#include <map>

#include "shell/view_parts.hpp"

namespace shell::view {

namespace {

// The freedesktop notification service's bus name, also used as its interface name in every call
// and subscription.
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";

// Owned by the view through object data; shown maps each server id to the page's notification
// until either side closes it, and invoked and closed hold signal subscription ids, zero when not
// subscribed.
struct Notifications {
    Parts* parts = nullptr;
    GRef<GDBusConnection> bus;
    guint invoked = 0, closed = 0;
    std::map<guint32, GRef<WebKitNotification>> shown;
    GVariant* image = nullptr;  // the app's icon as the server's "image-data" hint; floating reference sunk

    // Handlers on still-shown notifications carry this as data, so they are cut first; otherwise a
    // later page close would reach a freed object.
    ~Notifications() {
        for (auto& [id, notification] : shown) g_signal_handlers_disconnect_by_data(notification.get(), this);
        if (invoked) g_dbus_connection_signal_unsubscribe(bus.get(), invoked);
        if (closed) g_dbus_connection_signal_unsubscribe(bus.get(), closed);
        if (image) g_variant_unref(image);
    }
};

// The compiled-in icon, small: servers show it beside the text.
GVariant* icon_image(const Context& context) {
    // No icon, or a zero-width one, leaves the image hint out.
    if (!context.tray_image || context.tray_image->width == 0) return nullptr;
    std::optional<std::string> pixels = decode(*context.tray_image);
    const unsigned width = context.tray_image->width, height = context.tray_image->height;
    // Decoded pixels must be tightly packed RGBA, width times height times 4 bytes: a 32 by 32
    // icon needs 4096.
    if (!pixels || pixels->size() != size_t(width) * height * 4) return nullptr;
    // The pixbuf borrows the decoded pixels without copying, and the scaled copy is made while
    // those pixels still live.
    auto full = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar*>(pixels->data()), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
        static_cast<int>(height), static_cast<int>(width * 4), nullptr, nullptr));
    // Scaled to 64 by 64 whatever the source's shape.
    auto scaled = GRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(full.get(), 64, 64, GDK_INTERP_BILINEAR));
    GdkPixbuf* small = scaled.get();
    if (!small) return nullptr;
    const int stride = gdk_pixbuf_get_rowstride(small);
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(small),
                                               static_cast<gsize>(stride) * 64, 1);
    // Sunk once so the same value can go into every notification's hints; the destructor drops it.
    return g_variant_ref_sink(g_variant_new("(iiibii@ay)", 64, 64, stride, TRUE, 8, 4, data));
}

// Null once the view has dropped its Notifications, which the asynchronous reply relies on.
Notifications* from_view(WebKitWebView* view) {
    return static_cast<Notifications*>(g_object_get_data(G_OBJECT(view), "shell-notifications"));
}

// Fire and forget: no reply is awaited.
void close_on_server(Notifications& notifications, guint32 id) {
    g_dbus_connection_call(notifications.bus.get(), service, object_path, service, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The page closed its notification: take it off the desktop too.
void on_page_closed(WebKitNotification* notification, gpointer data) {
    auto& notifications = *static_cast<Notifications*>(data);
    // Matched by pointer; erased before the call, so a later server close for that id finds
    // nothing.
    for (auto it = notifications.shown.begin(); it != notifications.shown.end(); ++it) {
        if (it->second.get() != notification) continue;
        const guint32 id = it->first;
        notifications.shown.erase(it);
        close_on_server(notifications, id);
        return;
    }
}

// Holds references to the view and notification so both outlive the pending Notify call.
struct Pending {
    GRef<WebKitWebView> view;
    GRef<WebKitNotification> notification;
};

// Takes back the Pending; on failure the notification is just not shown. Notifications is found
// again through the view because it may have been freed while the call was out.
void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        g_warning("could not show a notification: %s", error ? error->message : "no notification server");
        g_clear_error(&error);
        return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    Notifications* notifications = from_view(pending->view.get());
    if (!notifications) return;
    g_debug("notification %u shown", id);
    // From here a page close sends CloseNotification for this id, and a server close tells the
    // page.
    notifications->shown[id] = pending->notification;
    g_signal_connect(pending->notification.get(), "closed", G_CALLBACK(on_page_closed), notifications);
}

// Returns TRUE to take the notification over; with no bus it returns FALSE and leaves it to the
// engine.
gboolean on_show(WebKitWebView* view, WebKitNotification* notification, gpointer data) {
    auto& notifications = *static_cast<Notifications*>(data);
    if (!notifications.bus) return FALSE;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The "default" action, labelled Open, is what servers invoke when the notification itself is
    // clicked.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // desktop-entry is added only when a default application with an id exists.
    if (GApplication* application = g_application_get_default())
        if (const char* id = g_application_get_application_id(application))
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(id));
    if (notifications.image) g_variant_builder_add(&hints, "{sv}", "image-data", notifications.image);
    const char* name = g_get_application_name();
    const char* icon = g_get_prgname();
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    // Notify takes the app name, replaces id 0 for a new notification, the program name as icon
    // name, title, body, actions, hints and timeout -1 for the server's default; the reply is the
    // new id.
    g_dbus_connection_call(notifications.bus.get(), service, object_path, service, "Notify",
                           g_variant_new("(susssasa{sv}i)", name ? name : "", 0u, icon ? icon : "", title ? title : "",
                                         body ? body : "", &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified,
                           new Pending{GRef<WebKitWebView>::ref(view), GRef<WebKitNotification>::ref(notification)});
    return TRUE;
}

// The subscription takes signals from any sender, so ids not in shown, such as other programs'
// notifications, are ignored; any action on a known one raises the window and tells the page.
void on_action(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               gpointer data) {
    auto& notifications = *static_cast<Notifications*>(data);
    guint32 id = 0;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto it = notifications.shown.find(id);
    if (it == notifications.shown.end()) return;
    g_debug("notification %u clicked", id);
    GtkWindow* window = notifications.parts->window;
    // Shown, deiconified and presented in turn, so a hidden or minimized window comes forward.
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
    webkit_notification_clicked(it->second.get());
}

void on_server_closed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                      gpointer data) {
    auto& notifications = *static_cast<Notifications*>(data);
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto it = notifications.shown.find(id);
    if (it == notifications.shown.end()) return;
    // The copy keeps a reference past the erase for the close below.
    GRef<WebKitNotification> notification = it->second;
    notifications.shown.erase(it);
    // The page hears of it; it is no longer ours to close on the server.
    g_signal_handlers_disconnect_by_data(notification.get(), &notifications);
    webkit_notification_close(notification.get());
}

}  // namespace

// Object data is set first so the view frees this state; the icon is decoded once here.
void attach_notifications(Parts& parts) {
    auto* notifications = new Notifications;
    notifications->parts = &parts;
    g_object_set_data_full(G_OBJECT(parts.view), "shell-notifications", notifications,
                           [](gpointer data) { delete static_cast<Notifications*>(data); });
    if (auto app = parts.app.lock()) notifications->image = icon_image(app->context);
    GError* error = nullptr;
    notifications->bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    // Without a bus nothing is subscribed and show-notification is not connected, so the engine
    // keeps its own handling.
    if (!notifications->bus) {
        g_warning("no session bus for desktop notifications: %s", error ? error->message : "");
        g_clear_error(&error);
        return;
    }
    // Subscriptions pass this state with no free function; the destructor unsubscribes them.
    notifications->invoked =
        g_dbus_connection_signal_subscribe(notifications->bus.get(), nullptr, service, "ActionInvoked", object_path,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_action, notifications, nullptr);
    notifications->closed = g_dbus_connection_signal_subscribe(
        notifications->bus.get(), nullptr, service, "NotificationClosed", object_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_server_closed, notifications, nullptr);
    g_signal_connect(parts.view, "show-notification", G_CALLBACK(on_show), notifications);
}

}  // namespace shell::view
