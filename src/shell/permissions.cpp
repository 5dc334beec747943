// Permission prompts and desktop notifications. A page of the site the window is for may ask for notifications, the
// location, the camera or the microphone: the user answers once, in a native prompt that names the site, and the
// answer is kept in the web data directory. Pages of other sites are refused without a prompt. Notifications the site
// may show go to the desktop's notification server with the app's name and icon; clicking one brings the window back.
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "shell/files.hpp"
#include "shell/view_parts.hpp"

namespace shell::view {

namespace {

// origin -> what -> allowed
using Decisions = std::map<std::string, std::map<std::string, bool>>;

// Reads {"origin": {"what": true|false}}. The reader never recurses, and anything deeper than that shape, or of
// another shape, is refused as a whole.
struct DecisionsReader : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DecisionsReader> {
    Decisions out;
    int depth = 0;
    std::string origin, key;
    bool Default() { return false; }
    bool Bool(bool value) {
        if (depth != 2) return false;
        out[origin][key] = value;
        return true;
    }
    bool StartObject() { return ++depth <= 2; }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        (depth == 1 ? origin : key).assign(text, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
};

std::filesystem::path decisions_file(const App::Impl& app) {
    return app.data_directory.empty() ? std::filesystem::path() : app.data_directory / "permissions.json";
}

Decisions load(const std::filesystem::path& file) {
    if (file.empty()) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    DecisionsReader handler;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(json.c_str());
    if (!reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler)) {
        g_warning("ignoring unreadable permission decisions in %s", file.c_str());
        return {};
    }
    return std::move(handler.out);
}

void save(const std::filesystem::path& file, const Decisions& decisions) {
    if (file.empty()) return;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [origin, answers] : decisions) {
        writer.Key(origin.c_str(), static_cast<rapidjson::SizeType>(origin.size()));
        writer.StartObject();
        for (const auto& [what, allowed] : answers) {
            writer.Key(what.c_str(), static_cast<rapidjson::SizeType>(what.size()));
            writer.Bool(allowed);
        }
        writer.EndObject();
    }
    writer.EndObject();
    // Replaced whole, so that a write cut short leaves the earlier answers.
    if (!replace_file_contents(file, std::span(buffer.GetString(), buffer.GetSize()), true, 0600))
        g_warning("could not keep permission decisions in %s: %s", file.c_str(), std::strerror(errno));
}

std::string origin_of(const char* uri) {
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_PARSE_RELAXED, nullptr) : nullptr;
    if (!parsed) return "";
    std::string origin;
    if (g_uri_get_host(parsed)) {
        origin = std::string(g_uri_get_scheme(parsed)) + "://" + g_uri_get_host(parsed);
        if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
    }
    g_uri_unref(parsed);
    return origin;
}

// The origin as the engine spells it, which is what the bridge's rule judges.
std::string engine_origin(const char* uri) {
    if (!uri) return "null";
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
    char* text = webkit_security_origin_to_string(origin);
    std::string result = text ? text : "null";
    g_free(text);
    webkit_security_origin_unref(origin);
    return result;
}

// What a request asks for, as stored and as said in the prompt; empty for requests this part leaves to the engine.
std::pair<std::string, std::string> asked(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {"notifications", "show notifications"};
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {"location", "know your location"};
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const bool audio = webkit_user_media_permission_is_for_audio_device(media);
        const bool video = webkit_user_media_permission_is_for_video_device(media);
        if (audio && video) return {"camera+microphone", "use your camera and microphone"};
        if (video) return {"camera", "use your camera"};
        if (audio) return {"microphone", "use your microphone"};
    }
    return {};
}

struct Permissions {
    Parts* parts = nullptr;
    std::filesystem::path file;
    Decisions decisions;
    GRef<WebKitWebContext> context;
    gulong context_handler = 0;

    ~Permissions() {
        if (context_handler) g_signal_handler_disconnect(context.get(), context_handler);
    }
};

struct Prompt {
    Permissions* permissions;
    GRef<WebKitPermissionRequest> request;
    std::string origin, what;
};

void answer(WebKitPermissionRequest* request, bool allow) {
    if (allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Prompt> prompt(static_cast<Prompt*>(data));
    const bool allow = response == GTK_RESPONSE_ACCEPT;
    // Closing the prompt without an answer decides nothing for next time.
    if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
        prompt->permissions->decisions[prompt->origin][prompt->what] = allow;
        save(prompt->permissions->file, prompt->permissions->decisions);
    }
    g_debug("permission to %s for %s: %s", prompt->what.c_str(), prompt->origin.c_str(), allow ? "allowed" : "denied");
    answer(prompt->request.get(), allow);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto& permissions = *static_cast<Permissions*>(data);
    const auto [what, phrase] = asked(request);
    if (what.empty()) return FALSE;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string origin = origin_of(uri);
    auto app = permissions.parts->app.lock();
    auto core = permissions.parts->core.lock();
    // Only the site the window is for may ask; the same rule as the page bridge.
    if (!app || !core || origin.empty() ||
        !bridge_access(app->context.settings, core->label, engine_origin(uri)).allowed) {
        g_debug("permission to %s refused to %s: not the window's site", what.c_str(), origin.c_str());
        webkit_permission_request_deny(request);
        return TRUE;
    }
    auto known = permissions.decisions.find(origin);
    if (known != permissions.decisions.end()) {
        auto decided = known->second.find(what);
        if (decided != known->second.end()) {
            g_debug("permission to %s for %s: %s as decided before", what.c_str(), origin.c_str(),
                    decided->second ? "allowed" : "denied");
            answer(request, decided->second);
            return TRUE;
        }
    }

    GtkWidget* dialog =
        gtk_message_dialog_new(permissions.parts->window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s wants to %s", origin.c_str(), phrase.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "Your answer is remembered for this site.");
    gtk_window_set_title(GTK_WINDOW(dialog), "Permission request");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    auto* prompt = new Prompt{&permissions, GRef<WebKitPermissionRequest>::ref(request), origin, what};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), prompt);
    g_debug("asking whether %s may %s", origin.c_str(), phrase.c_str());
    gtk_widget_show(dialog);
    return TRUE;
}

// The engine asks once which sites may already show notifications, so pages see their answer in
// Notification.permission.
void on_initialize_notifications(WebKitWebContext* context, gpointer data) {
    auto& permissions = *static_cast<Permissions*>(data);
    GList* allowed = nullptr;
    GList* denied = nullptr;
    for (const auto& [origin, answers] : permissions.decisions) {
        auto it = answers.find("notifications");
        if (it == answers.end()) continue;
        WebKitSecurityOrigin* security = webkit_security_origin_new_for_uri(origin.c_str());
        if (it->second)
            allowed = g_list_prepend(allowed, security);
        else
            denied = g_list_prepend(denied, security);
    }
    webkit_web_context_initialize_notification_permissions(context, allowed, denied);
    g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
    g_list_free_full(denied, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

}  // namespace

void attach_permissions(Parts& parts) {
    auto app = parts.app.lock();
    auto* permissions = new Permissions;
    permissions->parts = &parts;
    if (app) permissions->file = decisions_file(*app);
    permissions->decisions = load(permissions->file);
    g_object_set_data_full(G_OBJECT(parts.view), "shell-permissions", permissions,
                           [](gpointer data) { delete static_cast<Permissions*>(data); });
    // Camera and microphone exist for pages only with media streams on; whether a page gets them is asked above.
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(parts.view), TRUE);
    g_signal_connect(parts.view, "permission-request", G_CALLBACK(on_permission_request), permissions);
    permissions->context = GRef<WebKitWebContext>::ref(webkit_web_view_get_context(parts.view));
    permissions->context_handler = g_signal_connect(permissions->context.get(), "initialize-notification-permissions",
                                                    G_CALLBACK(on_initialize_notifications), permissions);
    attach_notifications(parts);
}

}  // namespace shell::view
