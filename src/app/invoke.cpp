#include "app/invoke.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "app/window.hpp"
#include "shell/files.hpp"
#include "shell/http.hpp"
#include "shell/tasks.hpp"

namespace kesp {

namespace {

using namespace std::chrono_literals;

std::unexpected<std::string> failure(std::string message) {
    return std::unexpected(std::move(message));
}

bool is_http_url(std::string_view url) {
    auto starts_with = [url](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return starts_with("http://") || starts_with("https://");
}

// After a name was found taken: the next one along the chain check_file_or_append walks.
std::filesystem::path next_free_name(const std::filesystem::path& taken) {
    return check_file_or_append(taken.string());
}

// The name a fetched file is published under: the page's, else the server's, else the address's.
std::string published_name(std::string_view filename, std::string_view content_disposition, std::string_view url) {
    if (has_file_name(filename)) return download_name(filename);
    if (auto given = content_disposition_file_name(content_disposition); given && has_file_name(*given))
        return download_name(*given);
    return download_name(url_file_name(url));
}

DownloadResult save_bytes(const DownloadEnvironment& environment, const BinaryDownloadParams& params) {
    const std::string name = download_name(params.filename);
    auto file = shell::PartialFile::create(environment.folder, name);
    if (!file) return failure(std::move(file.error().message));
    std::span<const char> bytes(reinterpret_cast<const char*>(params.binary.data()), params.binary.size());
    if (auto written = file->write(bytes); !written) return failure(std::move(written.error().message));
    if (auto published = file->publish(environment.folder / name, next_free_name); !published)
        return failure(std::move(published.error().message));
    return {};
}

Settle settle_with(shell::Responder responder) {
    return [responder = std::move(responder)](DownloadResult result) {
        if (result)
            responder.resolve();
        else
            responder.reject(std::move(result.error()));
    };
}

// The hosts whose pages the main window gives the bridge: the wrapped site.
std::vector<std::string> wrapped_hosts(const shell::App& app) {
    std::vector<std::string> hosts;
    for (const shell::RemoteAccess& rule : app.context().settings.remote_access) {
        if (std::ranges::find(rule.windows, main_window_label) == rule.windows.end()) continue;
        std::string host = shell::canonical_host(rule.host);
        if (!host.empty()) hosts.push_back(std::move(host));
    }
    return hosts;
}

}  // namespace

// ---- progress ----

struct ProgressNotices::State {
    std::mutex mutex;
    std::function<void(const std::string&)> show;
    Clock clock;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point shown{};
    std::string last;
};

ProgressNotices::ProgressNotices(std::function<void(const std::string&)> show, Clock clock)
    : state_(std::make_shared<State>()) {
    state_->show = std::move(show);
    state_->clock = std::move(clock);
    state_->started = state_->clock();
}

void ProgressNotices::update(const shell::DownloadProgress& progress) {
    std::string text;
    {
        std::lock_guard lock(state_->mutex);
        const auto now = state_->clock();
        // A quick download says only that it started and ended.
        if (now - state_->started < 2s) return;
        text = get_download_progress_message(progress.received, progress.total);
        const auto since = now - state_->shown;
        // A new figure at most once a second; the same one again before its toast fades (after three seconds).
        if (since < 1s || (text == state_->last && since < 2s)) return;
        state_->shown = now;
        state_->last = text;
    }
    if (state_->show) state_->show(text);
}

// ---- the commands ----

void download_file(DownloadEnvironment environment, DownloadFileParams params, Settle settle) {
    auto notify = std::move(environment.notify);
    notify(DownloadMessageKind::Start);

    auto finish = [notify, settle](DownloadResult result) {
        notify(result ? DownloadMessageKind::Success : DownloadMessageKind::Failure);
        settle(std::move(result));
    };

    try {
        // The name is settled once the response has told its own; until then the file has a hidden one.
        const std::string hint = published_name(params.filename, {}, params.url);
        auto created = shell::PartialFile::create(environment.folder, hint);
        if (!created) return finish(failure(std::move(created.error().message)));
        auto file = std::make_shared<shell::PartialFile>(std::move(*created));

        shell::HttpRequest request;
        request.url = params.url;
        if (environment.headers) request.headers = environment.headers(request.url);
        if (environment.show_progress) {
            ProgressNotices notices(environment.show_progress);
            request.progress = [notices](const shell::DownloadProgress& progress) mutable { notices.update(progress); };
        }

        // The body goes straight to disk; the last steps (naming, publishing) run off the client's thread.
        auto sink = [file](std::span<const char> piece) { return file->write(piece); };
        auto done = [file, finish, folder = environment.folder,
                     filename = std::move(params.filename)](shell::Result<shell::HttpResponse> response) {
            shell::spawn([file, finish, folder, filename, response = std::move(response)] {
                if (!response) {
                    file->discard();
                    return finish(failure(response.error().message));
                }
                const std::string name = published_name(filename, response->content_disposition, response->url);
                auto published = file->publish(folder / name, next_free_name);
                if (!published) {
                    file->discard();
                    return finish(failure(std::move(published.error().message)));
                }
                finish({});
            });
        };
        shell::http_get(std::move(request), std::move(sink), std::move(done));
    } catch (const std::exception& error) {
        // Nothing was started: the temporary file, if any, has already been removed.
        finish(failure(error.what()));
    }
}

DownloadResult download_file_by_binary(const DownloadEnvironment& environment, const BinaryDownloadParams& params) {
    environment.notify(DownloadMessageKind::Start);
    DownloadResult result;
    try {
        result = save_bytes(environment, params);
    } catch (const std::exception& error) {
        result = failure(error.what());
    }
    environment.notify(result ? DownloadMessageKind::Success : DownloadMessageKind::Failure);
    return result;
}

void run_download_command(std::string_view command, std::string args_json, DownloadEnvironment environment,
                          Settle settle, std::span<std::vector<std::uint8_t>> buffers) {
    if (command == "download_file") {
        auto params = read_download_file_params(args_json);
        std::string().swap(args_json);
        if (!params) return settle(failure(std::move(params.error())));
        return download_file(std::move(environment), std::move(*params), std::move(settle));
    }
    if (command == "download_file_by_binary") {
        auto params = read_binary_download_params(args_json, buffers);
        std::string().swap(args_json);  // the JSON of a large file is several times its size
        if (!params) return settle(failure(std::move(params.error())));
        return settle(download_file_by_binary(environment, *params));
    }
    settle(failure("command " + std::string(command) + " not found"));
}

DownloadEnvironment download_environment(const shell::App& app) {
    // Notices go to the main window, whichever window asked for the download.
    std::optional<shell::Window> window = app.get_window(main_window_label);
    DownloadEnvironment environment;
    environment.folder = app.download_dir();
    environment.notify = [window](DownloadMessageKind kind) {
        if (window) show_toast(*window, get_download_message(kind));
    };
    environment.show_progress = [window](const std::string& text) {
        if (window) show_toast(*window, text);
    };
    // The request goes out as the web view's would: its user agent, and for the wrapped site its cookies, so that
    // links behind a login work. Another site's cookies never go along: a page could otherwise save that site's
    // logged-in pages into Downloads and read them back.
    environment.headers = [app, window, hosts = wrapped_hosts(app)](const std::string& url) {
        std::vector<std::string> headers;
        if (window && !window->user_agent().empty()) headers.push_back("User-Agent: " + window->user_agent());
        const std::string host = shell::url_host(url);
        // Hosts in the list are never empty, so an address without one matches none.
        if (std::ranges::find(hosts, host) != hosts.end() && is_http_url(url)) {
            std::string cookies = app.cookie_header(url);
            if (!cookies.empty()) headers.push_back("Cookie: " + cookies);
        }
        return headers;
    };
    return environment;
}

std::optional<shell::DownloadPlan> engine_download_handler(const shell::App& app,
                                                           const shell::EngineDownload& download) {
    DownloadEnvironment environment = download_environment(app);
    environment.notify(DownloadMessageKind::Start);
    shell::DownloadPlan plan;
    plan.folder = environment.folder;
    plan.name = published_name(download.suggested_name, {}, download.url);
    plan.next = next_free_name;
    ProgressNotices notices(environment.show_progress);
    plan.progress = [notices](const shell::DownloadProgress& progress) mutable { notices.update(progress); };
    plan.finished = [notify = environment.notify, url = download.url](shell::Result<std::filesystem::path> saved) {
        // No page waits for this download's result: the notice is all the user gets, the log all a developer does.
        if (!saved) std::fprintf(stderr, "download of %s failed: %s\n", url.c_str(), saved.error().message.c_str());
        notify(saved ? DownloadMessageKind::Success : DownloadMessageKind::Failure);
    };
    return plan;
}

void invoke_handler(const shell::App& app, shell::Invocation call) {
    if (call.command != "download_file" && call.command != "download_file_by_binary")
        return call.responder.reject("command " + call.command + " not found");
    // Reading the arguments (a file sent along can make them very large) and the work itself stay off this thread.
    shell::spawn([app, call = std::move(call)]() mutable {
        run_download_command(call.command, std::move(call.args_json), download_environment(app),
                             settle_with(call.responder), call.buffers);
    });
}

}  // namespace kesp
