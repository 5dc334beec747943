// The app-local origin: app://localhost/<path> serves the compiled-in asset bundle.
#include "shell/internal.hpp"

namespace shell {

namespace {

// The type goes into the headers as well: without headers the page sees no Content-Type on the response (fetch,
// XMLHttpRequest, Blob types), only the view itself knows it.
void set_type_and_headers(WebKitURISchemeResponse* response, const char* type, const std::optional<std::string>& csp) {
    webkit_uri_scheme_response_set_content_type(response, type);
    // A fresh header block is built for each response and handed over at the end, so every
    // response carries exactly the type and, for assets, the optional policy.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    // No content-security policy unless the settings name one.
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
}

// Answers with a plain-text body. The body is copied with g_memdup2 so that the stream owns its
// own bytes and frees them with g_free once it is done, and the caller's string may go away as
// soon as this returns.
void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& body) {
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_data(
        g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free));
    auto response = GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    // Error responses never carry the content-security policy; only served assets get the one from
    // the settings.
    set_type_and_headers(response.get(), "text/plain; charset=utf-8", std::nullopt);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Called by the web context for each app-scheme request, with `data` being the App::Impl given at
// registration. Each path finishes the request exactly once, either through finish_with_status or
// through the final finish call.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<App::Impl*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    // Percent escapes name the same files as their plain spelling.
    if (char* unescaped = g_uri_unescape_string(path.c_str(), nullptr)) {
        path = unescaped;
        g_free(unescaped);
    }
    const EmbeddedFile* file = find_embedded(app.context.assets, path);
    // A path missing from the bundle gets a 404 whose body names the unescaped path.
    if (!file) return finish_with_status(request, 404, "Not Found", "not found: " + path + "\n");
    std::optional<std::string> body = decode(*file);
    // An asset that decode cannot turn back into bytes is reported as a 500 rather than served
    // partly.
    if (!body) return finish_with_status(request, 500, "Internal Server Error", "corrupt asset: " + path + "\n");

    // The type is taken from the unescaped path, so its extension decides it.
    const std::string type(content_type_for(path));
    // The body moves to the heap so the GBytes can point at its buffer without a copy; the free
    // function deletes the string once the last reference to the bytes is dropped.
    auto* bytes = new std::string(std::move(*body));
    GBytes* gbytes = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(gbytes));
    // The size is read before the unref below, while this function still holds its own reference
    // to the bytes.
    const auto size = static_cast<gint64>(g_bytes_get_size(gbytes));
    g_bytes_unref(gbytes);  // the stream holds its own reference
    auto response = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    set_type_and_headers(response.get(), type.c_str(), app.context.settings.csp);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// Installs serve with `&app` as data and no destroy callback, so `app` must outlive the web
// context. Registering the scheme as secure and CORS-enabled makes the engine treat it like an
// encrypted scheme and accept cross-origin requests to it.
void register_app_scheme(App::Impl& app, WebKitWebContext* context) {
    const std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shell
