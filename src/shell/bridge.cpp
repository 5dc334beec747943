// The page bridge. The page's main world gets `__HOST__`, which turns calls into DOM events; a relay in a private
// script world, which page scripts cannot reach, forwards them to the native handler with the URL of its own frame.
// Every call is then allowed or refused here, from the web view it came from and that frame URL.
#include <fcntl.h>
#include <fnmatch.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/internal.hpp"

namespace shell {

namespace {

constexpr const char* world = "shell-bridge";
constexpr const char* handler_name = "shell";

// Main world: defines __HOST__. A call is a cancelable event on document; the relay cancels it to take it, so a
// frame without a relay is answered at once instead of never.
constexpr const char* host_script = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__HOST__')) return;
  const pending = new Map();
  let next = 0;
  document.addEventListener('__shell_reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) {
      let value = null;
      try { value = reply.value === undefined ? null : JSON.parse(reply.value); } catch (e) { value = null; }
      call.resolve(value);
    } else {
      call.reject(String(reply.value));
    }
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    let json;
    try { json = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
    if (json === undefined) json = 'null';
    const id = ++next;
    pending.set(id, { resolve, reject });
    const event = new CustomEvent('__shell_call', {
      detail: JSON.stringify([id, String(command)]) + '\n' + json, cancelable: true });
    if (document.dispatchEvent(event)) {
      pending.delete(id);
      reject('the host bridge is not available in this page');
    }
  });
  const currentWindow = Object.freeze({
    startDragging: () => invoke('shell:window|start_dragging', {}),
    isFullscreen: () => invoke('shell:window|is_fullscreen', {}),
    setFullscreen: (fullscreen) => invoke('shell:window|set_fullscreen', { fullscreen: !!fullscreen }),
  });
  const fs = Object.freeze({
    readTextFile: (path) => invoke('shell:fs|read_text_file', { path: String(path) }),
    writeTextFile: (path, contents) => invoke('shell:fs|write_text_file', { path: String(path), contents: String(contents) }),
    readFile: (path) => invoke('shell:fs|read_file', { path: String(path) }),
    writeFile: (path, contents) => invoke('shell:fs|write_file', { path: String(path), contents: Array.from(contents) }),
    exists: (path) => invoke('shell:fs|exists', { path: String(path) }),
  });
  Object.defineProperty(window, '__HOST__', {
    value: Object.freeze({
      invoke, currentWindow, fs,
      openExternal: (address) => invoke('shell:opener|open_external', { url: String(address) }),
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// Private world: forwards calls with this frame's own URL, which the page cannot change from its world.
constexpr const char* relay_script = R"JS((() => {
  const handler = window.webkit.messageHandlers.shell;
  const href = () => document.location.href;
  document.addEventListener('__shell_call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const newline = detail.indexOf('\n');
    if (newline < 0) return;
    let header;
    try { header = JSON.parse(detail.slice(0, newline)); } catch (e) { return; }
    event.preventDefault();
    const id = header[0];
    const answer = (ok, value) => document.dispatchEvent(new CustomEvent('__shell_reply', {
      detail: JSON.stringify({ id, ok, value }) }));
    handler.postMessage(JSON.stringify([href(), String(header[1])]) + '\n' + detail.slice(newline + 1))
      .then((value) => answer(true, value), (error) => answer(false, error && error.message !== undefined ? error.message : String(error)));
  }, true);
})();)JS";

std::string host_of(std::string_view url, std::string* scheme = nullptr) {
    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return "";
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (scheme) *scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    g_uri_unref(uri);
    return host;
}

std::string json_string(std::string_view text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

// ---- built-in host functions ----

struct Call {
    std::shared_ptr<detail::WindowCore> core;
    App::Impl* app;
    rapidjson::Document args;
    Responder responder;
};

const rapidjson::Value* member(const rapidjson::Document& args, const char* name) {
    if (!args.IsObject()) return nullptr;
    auto it = args.FindMember(name);
    return it == args.MemberEnd() ? nullptr : &it->value;
}

std::optional<std::string> string_arg(const Call& call, const char* name) {
    const rapidjson::Value* value = member(call.args, name);
    if (!value || !value->IsString()) {
        call.responder.reject(std::string("invalid args: `") + name + "` must be a string");
        return std::nullopt;
    }
    return std::string(value->GetString(), value->GetStringLength());
}

void open_external(const Call& call) {
    auto url = string_arg(call, "url");
    if (!url) return;
    std::string scheme;
    host_of(*url, &scheme);
    for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    // Only addresses a browser or mail/phone handler should get; never local files or scripts.
    if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel")
        return call.responder.reject("refusing to open `" + *url + "`: only http, https, mailto and tel addresses");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return call.responder.reject("could not open `" + *url + "`: " + message);
    }
    call.responder.resolve();
}

void start_dragging(const Call& call) {
    detail::WindowCore& core = *call.core;
    // A drag refers to a press that is still held; a late request after the release would grab the pointer.
    if (!core.window || !core.button_held) return call.responder.resolve();
    gtk_window_begin_move_drag(core.window, static_cast<int>(core.button), core.press_x_root, core.press_y_root,
                               core.press_time);
    core.button_held = false;
    call.responder.resolve();
}

// ---- file functions, confined to the configured scope ----

std::string expand_pattern(const App::Impl& app, const std::string& pattern) {
    std::string out = pattern;
    auto replace = [&](std::string_view variable, const std::filesystem::path& folder) {
        if (!out.starts_with(variable)) return;
        std::error_code ec;
        auto real = std::filesystem::weakly_canonical(folder, ec);
        out = (ec ? folder : real).string() + out.substr(variable.size());
    };
    replace("$DOWNLOAD", App(std::const_pointer_cast<App::Impl>(app.shared_from_this())).download_dir());
    replace("$HOME", g_get_home_dir());
    return out;
}

// The path as it really is on disk: absolute, without "." or "..", symbolic links resolved (also in the name
// itself when it exists), so no spelling of a path reaches outside the scope.
std::optional<std::filesystem::path> resolve_path(const std::string& text) {
    std::filesystem::path path(text);
    if (!path.is_absolute()) return std::nullopt;
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    // A link whose target does not exist yet is left unresolved, yet writing through it would create that target
    // wherever it points.
    std::filesystem::path prefix;
    for (const auto& part : resolved) {
        prefix /= part;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(prefix, ec))) return std::nullopt;
    }
    return resolved;
}

// Files are opened without following a link in their name, so a link put in place after the scope check cannot
// lead out of the scope. Both keep errno of a failure.
bool read_all(const std::filesystem::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return n == 0;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Written beside the file and renamed over it, so that a write that fails halfway leaves the old contents as they
// were. The rename replaces a link in the name rather than following it.
bool write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    struct stat existing {};
    ::fchmod(fd, ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
    auto fail_with = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    };
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_with(errno);
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> scoped_path(const Call& call, const std::string& text) {
    const HostSettings& settings = call.app->context.settings;
    if (!settings.host_functions || !settings.fs_functions) {
        call.responder.reject("file functions are disabled");
        return std::nullopt;
    }
    auto resolved = resolve_path(text);
    if (resolved) {
        for (const std::string& pattern : settings.fs_scope) {
            // "*" stays within one folder and matches no hidden name (such as a download still in progress): the
            // resolved path must match the pattern component by component.
            if (fnmatch(expand_pattern(*call.app, pattern).c_str(), resolved->c_str(), FNM_PATHNAME | FNM_PERIOD) == 0)
                return resolved;
        }
    }
    call.responder.reject("path not allowed by the file scope: " + text);
    return std::nullopt;
}

void fs_function(const Call& call, std::string_view name) {
    auto text = string_arg(call, "path");
    if (!text) return;
    auto path = scoped_path(call, *text);
    if (!path) return;
    auto os_error = [&](const char* what) {
        call.responder.reject(std::string(what) + " `" + path->string() + "`: " + std::strerror(errno));
    };
    if (name == "exists") {
        std::error_code ec;
        return call.responder.resolve(std::filesystem::exists(*path, ec) ? "true" : "false");
    }
    if (name == "read_text_file" || name == "read_file") {
        std::string bytes;
        if (!read_all(*path, bytes)) return os_error("cannot read");
        if (name == "read_text_file") return call.responder.resolve(json_string(bytes));
        std::string json = "[";
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i) json += ',';
            json += std::to_string(static_cast<unsigned char>(bytes[i]));
        }
        return call.responder.resolve(json + "]");
    }
    std::string bytes;
    const rapidjson::Value* contents = member(call.args, "contents");
    if (name == "write_text_file") {
        if (!contents || !contents->IsString())
            return call.responder.reject("invalid args: `contents` must be a string");
        bytes.assign(contents->GetString(), contents->GetStringLength());
    } else {
        if (!contents || !contents->IsArray())
            return call.responder.reject("invalid args: `contents` must be an array of bytes");
        for (const auto& byte : contents->GetArray()) {
            if (!byte.IsUint() || byte.GetUint() > 255)
                return call.responder.reject("invalid args: `contents` must be an array of bytes");
            bytes.push_back(static_cast<char>(byte.GetUint()));
        }
    }
    if (!write_all(*path, bytes)) return os_error("cannot write");
    call.responder.resolve();
}

void dispatch_builtin(Call call, std::string_view command) {
    if (!call.app->context.settings.host_functions) return call.responder.reject("host functions are disabled");
    if (command == "shell:window|start_dragging") return start_dragging(call);
    if (command == "shell:window|is_fullscreen")
        return call.responder.resolve(call.core->fullscreen ? "true" : "false");
    if (command == "shell:window|set_fullscreen") {
        const rapidjson::Value* flag = member(call.args, "fullscreen");
        if (!flag || !flag->IsBool()) return call.responder.reject("invalid args: `fullscreen` must be a boolean");
        if (call.core->window) {
            if (flag->GetBool())
                gtk_window_fullscreen(call.core->window);
            else
                gtk_window_unfullscreen(call.core->window);
        }
        return call.responder.resolve();
    }
    if (command == "shell:opener|open_external") return open_external(call);
    // Known names only: the file functions share one body, which would take any other name for a write.
    for (std::string_view name : {"read_text_file", "write_text_file", "read_file", "write_file", "exists"})
        if (command.starts_with("shell:fs|") && command.substr(9) == name) return fs_function(call, name);
    call.responder.reject("command " + std::string(command) + " not found");
}

struct HandlerData {
    App::Impl* app;
    std::shared_ptr<detail::WindowCore> core;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& handler = *static_cast<HandlerData*>(data);
    auto state = std::make_shared<Responder::State>();
    state->context = GRef<JSCContext>::ref(jsc_value_get_context(value));
    state->reply = webkit_script_message_reply_ref(reply);
    state->app = handler.app->weak_from_this();
    Responder responder(state);

    if (!jsc_value_is_string(value)) {
        responder.reject("malformed bridge message");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string_view message(text);
    const auto newline = message.find('\n');
    rapidjson::Document header;
    if (newline != std::string_view::npos) header.Parse(message.data(), newline);
    if (newline == std::string_view::npos || header.HasParseError() || !header.IsArray() || header.Size() != 2 ||
        !header[0].IsString() || !header[1].IsString()) {
        g_free(text);
        responder.reject("malformed bridge message");
        return TRUE;
    }
    const std::string url = header[0].GetString();
    const std::string command = header[1].GetString();
    std::string args(message.substr(newline + 1));
    g_free(text);

    // The access rule, decided from facts the page cannot forge: which window this web view is, and the URL of the
    // frame the relay runs in.
    const bridge::Access access = bridge::access_for(handler.app->context.settings, handler.core->label, url);
    if (!access.allowed) {
        responder.reject("the page " + url + " may not use the host bridge");
        return TRUE;
    }
    if (command.starts_with("plugin:") && !access.plugins) {
        responder.reject("plugin commands are not available to " + url);
        return TRUE;
    }
    if (command.starts_with("shell:")) {
        Call call{handler.core, handler.app, {}, responder};
        call.args.Parse(args.c_str(), args.size());
        if (call.args.HasParseError()) {
            responder.reject("invalid args: not JSON");
            return TRUE;
        }
        dispatch_builtin(std::move(call), command);
        return TRUE;
    }
    if (!handler.app->invoke_handler) {
        responder.reject("command " + command + " not found");
        return TRUE;
    }
    handler.app->invoke_handler(handler.app->handle(),
                                Invocation{command, std::move(args), Window(handler.core), url, std::move(responder)});
    return TRUE;
}

}  // namespace

// ---- Responder ----

void Responder::State::settle(bool ok, std::string payload) {
    if (settled.exchange(true)) return;
    auto app = this->app.lock();
    if (!app) return;
    // Replies belong to the main thread; keep this state alive until it has answered.
    WebKitScriptMessageReply* r = std::exchange(reply, nullptr);
    // Only the main thread may drop the last reference to the JavaScript context.
    GRef<JSCContext> ctx = std::move(context);
    auto posted = app->post([r, ctx = std::move(ctx), ok, payload = std::move(payload)] {
        if (ok) {
            JSCValue* value = jsc_value_new_string(ctx.get(), payload.c_str());
            webkit_script_message_reply_return_value(r, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(r, payload.c_str());
        }
        webkit_script_message_reply_unref(r);
    });
    if (!posted) {
        // The loop has ended; the page is going away with it. The reply is leaked rather than touched off-thread.
    }
}

Responder::State::~State() {
    if (!settled.load() && reply) {
        // A command that dropped its responder without answering still settles the page's promise.
        settle(false, "the command ended without a result");
    }
}

void Responder::resolve(std::string json) const {
    state_->settle(true, std::move(json));
}
void Responder::reject(std::string message) const {
    state_->settle(false, std::move(message));
}

// ---- installation and the access rule ----

namespace bridge {

Access access_for(const HostSettings& settings, std::string_view label, std::string_view url) {
    std::string scheme;
    const std::string host = host_of(url, &scheme);
    // Pages of the app-local origin are the app's own.
    if (scheme == app_scheme) return {true, true};
    if (host.empty()) return {};
    for (const RemoteAccess& rule : settings.remote_access) {
        // Exact host: no subdomains, no case folding beyond what URL parsing did.
        if (rule.host != host) continue;
        for (const std::string& window : rule.windows)
            if (window == label) return {true, rule.plugins};
    }
    return {};
}

void install(App::Impl& app, const std::shared_ptr<detail::WindowCore>& core, WebKitUserContentManager* manager) {
    if (!app.context.settings.bridge_global) return;
    WebKitUserScript* host = webkit_user_script_new(host_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, host);
    webkit_user_script_unref(host);
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(relay_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_script_unref(relay);

    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, world);
    g_signal_connect_data(
        manager, "script-message-with-reply-received::shell", G_CALLBACK(on_message), new HandlerData{&app, core},
        [](gpointer data, GClosure*) { delete static_cast<HandlerData*>(data); }, GConnectFlags(0));
}

}  // namespace bridge

}  // namespace shell
