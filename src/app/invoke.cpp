#include "app/invoke.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "app/window.hpp"
#include "shell/files.hpp"
#include "shell/http.hpp"
#include "shell/tasks.hpp"

namespace kesp {

namespace {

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

// Reserves a free name for `filename` in the folder: the chain of names check_file_or_append walks, with a
// create-exclusive step so that two downloads never take the same name.
std::expected<shell::ReservedFile, std::string> reserve(const std::filesystem::path& folder,
                                                        std::string_view filename) {
    // A relative folder would put the file wherever the process happens to run.
    if (!folder.is_absolute()) return failure("the Downloads folder is unknown");
    std::filesystem::path wanted = check_file_or_append((folder / download_name(filename)).string());
    auto file = shell::ReservedFile::reserve(wanted, [](const std::filesystem::path& taken) {
        return std::filesystem::path(check_file_or_append(taken.string()));
    });
    if (!file) return failure(std::move(file.error().message));
    return std::move(*file);
}

DownloadResult write_all(const BinaryDownloadParams& params, const std::filesystem::path& folder) {
    auto file = reserve(folder, params.filename);
    if (!file) return failure(std::move(file.error()));
    std::span<const char> bytes(reinterpret_cast<const char*>(params.binary.data()), params.binary.size());
    if (auto written = file->write(bytes); !written) return failure(std::move(written.error().message));
    if (auto committed = file->commit(); !committed) return failure(std::move(committed.error().message));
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

}  // namespace

std::string download_name(std::string_view filename) {
    std::string_view last;
    while (!filename.empty()) {
        std::size_t slash = filename.rfind('/');
        std::string_view component = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
        filename = slash == std::string_view::npos ? std::string_view() : filename.substr(0, slash);
        if (component.empty() || component == ".") continue;
        last = component;
        break;
    }
    if (last.empty() || last == "..") return "download";
    std::string name(last);
    // A NUL would end the name early in every system call; keep the whole name visible instead.
    for (char& c : name)
        if (c == '\0') c = '_';
    return name;
}

void download_file(DownloadEnvironment environment, DownloadFileParams params, Settle settle) {
    auto notify = std::move(environment.notify);
    notify(DownloadMessageKind::Start);

    auto finish = [notify, settle](DownloadResult result) {
        notify(result ? DownloadMessageKind::Success : DownloadMessageKind::Failure);
        settle(std::move(result));
    };

    try {
        auto reserved = reserve(environment.folder, params.filename);
        if (!reserved) return finish(failure(std::move(reserved.error())));
        auto file = std::make_shared<shell::ReservedFile>(std::move(*reserved));

        shell::HttpRequest request;
        request.url = std::move(params.url);
        if (environment.headers) request.headers = environment.headers(request.url);

        // The body goes straight to disk; the last steps (flush, rename) run off the client's thread.
        auto sink = [file](std::span<const char> piece) { return file->write(piece); };
        auto done = [file, finish](shell::Result<shell::HttpResponse> response) {
            shell::spawn([file, finish, response = std::move(response)] {
                if (!response) {
                    file->abandon();
                    return finish(failure(response.error().message));
                }
                if (auto committed = file->commit(); !committed) {
                    file->abandon();
                    return finish(failure(std::move(committed.error().message)));
                }
                finish({});
            });
        };
        shell::http_get(std::move(request), std::move(sink), std::move(done));
    } catch (const std::exception& error) {
        // Nothing was started: the reservation, if any, has already been dropped.
        finish(failure(error.what()));
    }
}

DownloadResult download_file_by_binary(const DownloadEnvironment& environment, const BinaryDownloadParams& params) {
    environment.notify(DownloadMessageKind::Start);
    DownloadResult result;
    try {
        result = write_all(params, environment.folder);
    } catch (const std::exception& error) {
        result = failure(error.what());
    }
    environment.notify(result ? DownloadMessageKind::Success : DownloadMessageKind::Failure);
    return result;
}

void run_download_command(std::string_view command, std::string args_json, DownloadEnvironment environment,
                          Settle settle) {
    if (command == "download_file") {
        auto params = read_download_file_params(args_json);
        std::string().swap(args_json);
        if (!params) return settle(failure(std::move(params.error())));
        return download_file(std::move(environment), std::move(*params), std::move(settle));
    }
    if (command == "download_file_by_binary") {
        auto params = read_binary_download_params(args_json);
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
    // The request goes out as the web view's would: its user agent and the site's cookies, so that links behind a
    // login work.
    environment.headers = [app, window](const std::string& url) {
        std::vector<std::string> headers;
        if (window && !window->user_agent().empty()) headers.push_back("User-Agent: " + window->user_agent());
        if (is_http_url(url)) {
            std::string cookies = app.cookie_header(url);
            if (!cookies.empty()) headers.push_back("Cookie: " + cookies);
        }
        return headers;
    };
    return environment;
}

void download_file(const shell::App& app, DownloadFileParams params, shell::Responder responder) {
    download_file(download_environment(app), std::move(params), settle_with(std::move(responder)));
}

void download_file_by_binary(const shell::App& app, BinaryDownloadParams params, shell::Responder responder) {
    settle_with(std::move(responder))(download_file_by_binary(download_environment(app), params));
}

void invoke_handler(const shell::App& app, shell::Invocation call) {
    if (call.command != "download_file" && call.command != "download_file_by_binary")
        return call.responder.reject("command " + call.command + " not found");
    // Reading the arguments (a file sent along can make them very large) and the work itself stay off this thread.
    shell::spawn([app, call = std::move(call)]() mutable {
        run_download_command(call.command, std::move(call.args_json), download_environment(app),
                             settle_with(call.responder));
    });
}

}  // namespace kesp
