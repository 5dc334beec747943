// The context menu offers only what works in a window of one site: there are no other windows, so "open in a new
// window" opens the address in the default browser, and "download" hands the address to the engine's downloads.
#include "shell/view_parts.hpp"

namespace shell::view {

namespace {

// Browser hands the address to the system's default handler; Download hands it to the engine's
// download handling.
enum class Use { Browser, Download };

struct Replacement {
    WebKitContextMenuAction stock;
    Use use;
    const char* label;
};

// Stock items not listed here are left as the engine built them. An underscore in a label marks
// its keyboard mnemonic.
constexpr Replacement replacements[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, Use::Browser, "Open Link in _Browser"},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, Use::Download, "_Download Linked File"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, Use::Browser, "Open _Image in Browser"},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, Use::Download, "Sa_ve Image"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, Use::Browser, "Open _Video in Browser"},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, Use::Download, "Save Vi_deo"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, Use::Browser, "Open _Audio in Browser"},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, Use::Download, "Save Au_dio"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, Use::Browser, "Open _Frame in Browser"},
};

// The address an item acts on, from what the pointer was over.
std::string address_for(WebKitContextMenuAction stock, WebKitHitTestResult* hit, WebKitWebView* view) {
    // The frame item takes the view's current address. Video, audio and any other action fall to
    // the default branch and use the media address.
    const char* uri = nullptr;
    switch (stock) {
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
            uri = webkit_hit_test_result_get_link_uri(hit);
            break;
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
            uri = webkit_hit_test_result_get_image_uri(hit);
            break;
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
            uri = webkit_web_view_get_uri(view);
            break;
        default:
            uri = webkit_hit_test_result_get_media_uri(hit);
            break;
    }
    // A null address becomes an empty string, which on_context_menu takes as the signal to drop
    // the item.
    return uri ? uri : "";
}

// Addresses that is_external_address rejects are only logged. A launch failure is also logged, and
// its error is freed.
void open_in_browser(const std::string& uri) {
    if (!is_external_address(uri)) {
        g_warning("not opening %s in the browser: only web, mail and phone addresses", uri.c_str());
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        g_warning("could not open %s: %s", uri.c_str(), error ? error->message : "unknown error");
        g_clear_error(&error);
    }
}

// Owned by the action's "activate" connection; the destroy notify deletes it when that handler
// goes, releasing the view reference.
struct ItemData {
    GRef<WebKitWebView> view;
    std::string uri;
    Use use;
};

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
    auto& item = *static_cast<ItemData*>(data);
    if (item.use == Use::Browser) return open_in_browser(item.uri);
    g_debug("downloading %s from the context menu", item.uri.c_str());
    // The engine's download handling takes it from here; the returned reference is only ours to drop.
    GRef<WebKitDownload>::adopt(webkit_web_view_download_uri(item.view.get(), item.uri.c_str()));
}

// Walks a copy of the item list because removing and inserting change the menu's own list.
// position follows the item's index in the menu. For example, if B at index 1 is removed, position
// drops to 0 and the loop raises it to 1, where C now sits. Returning FALSE lets the engine go on
// and show the edited menu.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    guint position = 0;
    for (GList* l = items; l; l = l->next, ++position) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        const WebKitContextMenuAction stock = webkit_context_menu_item_get_stock_action(item);
        for (const Replacement& replacement : replacements) {
            if (replacement.stock != stock) continue;
            const std::string uri = address_for(stock, hit, view);
            // Items with no address, and browser items whose address is not external, are removed
            // rather than offered.
            if (uri.empty() || (replacement.use == Use::Browser && !is_external_address(uri))) {
                webkit_context_menu_remove(menu, item);
                --position;
                break;
            }
            // Named apart: the menu finds its actions by name.
            const std::string name = "shell-context-" + std::to_string(static_cast<int>(stock));
            auto action = GRef<GSimpleAction>::adopt(g_simple_action_new(name.c_str(), nullptr));
            // ItemData keeps its own reference to the view, so the view stays alive for as long as
            // the action can fire.
            g_signal_connect_data(
                action.get(), "activate", G_CALLBACK(on_activate),
                new ItemData{GRef<WebKitWebView>::ref(view), uri, replacement.use},
                [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
            WebKitContextMenuItem* ours =
                webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), replacement.label, nullptr);
            // Removing the stock item and inserting at the same index puts the new item in its
            // place.
            webkit_context_menu_remove(menu, item);
            webkit_context_menu_insert(menu, ours, static_cast<gint>(position));
            break;
        }
    }
    // Frees only the copied list, not the items in it.
    g_list_free(items);
    return FALSE;
}

}  // namespace

void attach_context_menu(Parts& parts) {
    g_signal_connect(parts.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace shell::view
