// Downloads the web engine starts by itself. The engine keeps making the request (so a form's POST, the page's cookies
// and blob addresses all work) and writes into a hidden temporary file that we chose; when it is done, the file is
// published under the application's name for it, or removed.
#include <libsoup/soup.h>

#include <chrono>
#include <optional>

#include "shell/internal.hpp"

namespace shell {

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(250);

struct EngineTransfer {
    App::Impl* app = nullptr;
    WebKitDownload* download = nullptr;  // referenced by app->downloads until finished
    std::optional<DownloadPlan> plan;
    std::optional<PartialFile> file;
    std::optional<std::string> error;
    guint timer = 0;
    std::chrono::steady_clock::time_point last_progress{};
};

void report_progress(EngineTransfer& transfer, bool forced) {
    if (!transfer.plan || !transfer.plan->progress) return;
    auto now = std::chrono::steady_clock::now();
    if (!forced && now - transfer.last_progress < progress_interval) return;
    transfer.last_progress = now;
    DownloadProgress progress;
    progress.received = webkit_download_get_received_data_length(transfer.download);
    if (WebKitURIResponse* response = webkit_download_get_response(transfer.download)) {
        const guint64 length = webkit_uri_response_get_content_length(response);
        SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
        const char* encoding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
        // The length of a compressed body is not the size of the file the engine writes.
        if (length > 0 && (!encoding || !*encoding || g_ascii_strcasecmp(encoding, "identity") == 0))
            progress.total = length;
    }
    transfer.plan->progress(progress);
}

// Ends the transfer: the file published or removed, the application told, everything let go.
void finish(EngineTransfer* transfer) {
    if (transfer->timer) g_source_remove(transfer->timer);
    transfer->timer = 0;
    if (transfer->plan && transfer->plan->finished) {
        Result<std::filesystem::path> outcome;
        if (transfer->error) {
            outcome = fail(*transfer->error);
        } else if (!transfer->file) {
            outcome = fail("the download has no file");
        } else {
            outcome = transfer->file->publish(transfer->plan->folder / transfer->plan->name, transfer->plan->next);
        }
        transfer->plan->finished(std::move(outcome));
    }
    if (transfer->file) transfer->file->discard();
    App::Impl& app = *transfer->app;
    WebKitDownload* download = transfer->download;
    g_signal_handlers_disconnect_by_data(download, transfer);
    delete transfer;
    std::erase_if(app.downloads, [download](const GRef<WebKitDownload>& item) { return item.get() == download; });
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
    auto& transfer = *static_cast<EngineTransfer*>(data);
    App::Impl& app = *transfer.app;
    if (!app.download_handler) {
        webkit_download_cancel(download);
        return TRUE;
    }
    EngineDownload info;
    WebKitURIResponse* response = webkit_download_get_response(download);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    if (!uri && request) uri = webkit_uri_request_get_uri(request);
    info.url = uri ? uri : "";
    info.suggested_name = suggested_name ? suggested_name : "";
    transfer.plan = app.download_handler(app.handle(), info);
    if (!transfer.plan) {
        webkit_download_cancel(download);
        return TRUE;
    }
    auto file = PartialFile::expect(transfer.plan->folder, transfer.plan->name);
    if (!file) {
        transfer.error = file.error().message;
        webkit_download_cancel(download);
        return TRUE;
    }
    transfer.file.emplace(std::move(*file));
    char* destination = g_filename_to_uri(transfer.file->path().c_str(), nullptr, nullptr);
    // The temporary name is new; should anything appear there meanwhile, the engine fails rather than replace it.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, destination);
    g_free(destination);
    transfer.timer = g_timeout_add_seconds(
        1,
        [](gpointer data) -> gboolean {
            report_progress(*static_cast<EngineTransfer*>(data), true);
            return G_SOURCE_CONTINUE;
        },
        &transfer);
    return TRUE;
}

void on_created_destination(WebKitDownload*, gchar*, gpointer data) {
    auto& transfer = *static_cast<EngineTransfer*>(data);
    // Locked from now on, so that a clean-up elsewhere knows the file is in use.
    if (transfer.file) (void)transfer.file->adopt();
}

void on_received_data(WebKitDownload*, guint64, gpointer data) {
    report_progress(*static_cast<EngineTransfer*>(data), false);
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto& transfer = *static_cast<EngineTransfer*>(data);
    if (transfer.error) return;
    if (error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
        transfer.error = "the download was cancelled";
    else
        transfer.error = error && error->message ? error->message : "the download failed";
}

void on_finished(WebKitDownload*, gpointer data) {
    finish(static_cast<EngineTransfer*>(data));
}

}  // namespace

void start_engine_download(App::Impl& app, WebKitDownload* download) {
    // Downloads also start while the application ends (a page unloading); nothing may be saved then.
    if (!app.running.load()) {
        webkit_download_cancel(download);
        return;
    }
    auto* transfer = new EngineTransfer;
    transfer->app = &app;
    transfer->download = download;
    app.downloads.push_back(GRef<WebKitDownload>::ref(download));
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), transfer);
    g_signal_connect(download, "created-destination", G_CALLBACK(on_created_destination), transfer);
    g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), transfer);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), transfer);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), transfer);
}

void cancel_engine_downloads(App::Impl& app) {
    if (app.downloads.empty()) return;
    // Copies: a cancel may finish a download, and so change the list, at once.
    std::vector<GRef<WebKitDownload>> running = app.downloads;
    for (const auto& download : running) webkit_download_cancel(download.get());
    // The engine writes in its network process; its answer that a download has ended means the file is closed.
    bool timed_out = false;
    const guint timeout = g_timeout_add(
        3000,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!app.downloads.empty() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(timeout);
}

}  // namespace shell
