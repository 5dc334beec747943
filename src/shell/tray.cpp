/*
 * Builds the status-area icon: a GTK menu with one entry per tray item, an indicator named after
 * the program, and an icon file written from the compiled-in pixels. An activated menu entry goes
 * back through the app's current tray callback with the entry's id. The indicator is stored in
 * app.tray_icon, which keeps it alive.
 */
#include "shell/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "shell/internal.hpp"

namespace shell {

namespace {

// AppIndicator takes icons by file: write the compiled-in pixels once to a private runtime folder.
std::optional<std::string> write_icon(const Context& context) {
    // Without an image, or with a zero width, the indicator keeps its stock icon name.
    if (!context.tray_image || context.tray_image->width == 0) return std::nullopt;
    std::optional<std::string> pixels = decode(*context.tray_image);
    const unsigned width = context.tray_image->width, height = context.tray_image->height;
    // The decoded pixels must be exactly width × height × 4 RGBA bytes, e.g. 1936 for a 22 × 22
    // icon, because the pixbuf below reads that many.
    if (!pixels || pixels->size() != size_t(width) * height * 4) return std::nullopt;

    const char* program = g_get_prgname();
    const std::string name = program && *program ? program : "app";
    const std::string dir = std::string(g_get_user_runtime_dir()) + "/" + name + "-tray";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
    // The pixbuf borrows the string's buffer and has no destroy callback. That holds up because
    // both end with this function, after the save.
    auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar*>(pixels->data()), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
        static_cast<int>(height), static_cast<int>(width * 4), nullptr, nullptr));
    const std::string path = dir + "/" + name + "-tray.png";
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr);
    if (!saved) {
        g_warning("could not write the tray icon: %s", error ? error->message : "");
        g_clear_error(&error);
        return std::nullopt;
    }
    return path;
}

struct ItemData {
    App::Impl* app;
    std::string id;
};

}  // namespace

void create_tray(App::Impl& app) {
    const Tray& tray = *app.tray;
    GtkWidget* menu = gtk_menu_new();
    for (const TrayItem& item : tray.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
        // Each connection owns a heap ItemData, which the closure's destroy notifier deletes when
        // the handler goes away.
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* item = static_cast<ItemData*>(data);
                // The tray and its callback are looked up at activation time, not captured, so a
                // tray that is cleared later is respected.
                if (item->app->tray && item->app->tray->on_item)
                    item->app->tray->on_item(item->app->handle(), item->id);
            }),
            new ItemData{&app, item.id}, [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
            GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);

    const char* program = g_get_prgname();
    const std::string id = program && *program ? program : "app";
    AppIndicator* indicator =
        app_indicator_new(id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (auto icon = write_icon(app.context)) {
        const std::filesystem::path path(*icon);
        // The indicator finds the icon by folder and file stem, e.g.
        // <runtime>/app-tray/app-tray.png becomes theme path <runtime>/app-tray and icon name
        // app-tray.
        app_indicator_set_icon_theme_path(indicator, path.parent_path().c_str());
        app_indicator_set_icon_full(indicator, path.stem().c_str(), tray.tooltip.c_str());
    }
    app_indicator_set_title(indicator, tray.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app.tray_icon = GRef<GObject>::adopt(G_OBJECT(indicator));
}

}  // namespace shell
