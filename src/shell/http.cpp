/*
 * Runs HTTP GET transfers on one detached background thread that drives a curl multi handle.
 * `http_get` packs the request, sink and completion callback into a heap `Transfer` and queues it
 * on the `Client` singleton under a mutex, then wakes the loop. Each pass of the loop configures
 * and adds the queued transfers, lets curl do its work, ends the finished ones, reports progress
 * and ends silent ones, then sleeps for at most a second. Body bytes go through `write_body` to
 * the sink, and header lines go through `read_header`. `outcome` turns curl's result into a
 * response or an error, and `finish` destroys the `Transfer` before calling `done`.
 */
#include "shell/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/settings.hpp"

namespace shell {

namespace {

// Passed to CURLOPT_MAXREDIRS, so an eleventh redirect in a row fails the transfer.
constexpr long max_redirects = 10;

// One request's state. Its address is handed to curl as private, write and header data, so it
// lives on the heap and never moves. After `start_incoming` it is owned by the loop through a raw
// pointer until `end` deletes it.
struct Transfer {
    HttpRequest request;
    HttpSink sink;
    HttpDone done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // Set when the sink refuses a piece; `outcome` reports it ahead of curl's own code, which
    // would only say the write failed.
    std::optional<Error> sink_error;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    // Headers of the latest response; a redirect's are dropped when the next response begins.
    std::string content_disposition;
    // True when the latest response declared an encoding other than identity; progress then leaves
    // the total unset.
    bool encoded = false;
    std::uint64_t received = 0;
    // curl writes its detailed message here; a zero first byte means it wrote none.
    char error_buffer[CURL_ERROR_SIZE] = {};

    // `end` removes the easy handle from the multi handle before this runs, so curl never holds a
    // handle that is being cleaned up.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
};

Result<> check_url(const std::string& text) {
    UrlHandle handle;
    if (!handle.url) return fail("out of memory");
    if (CURLUcode code = curl_url_set(handle.url, CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
        return fail(std::string("invalid URL: ") + curl_url_strerror(code));
    char* scheme = nullptr;
    if (CURLUcode code = curl_url_get(handle.url, CURLUPART_SCHEME, &scheme, 0); code != CURLUE_OK)
        return fail(std::string("invalid URL: ") + curl_url_strerror(code));
    std::string name = scheme;
    curl_free(scheme);
    if (name != "http" && name != "https")
        return fail("invalid URL: unsupported scheme " + name + " (only http and https)");
    return {};
}

// The value of a header line "Name: value" when its name is `name` (compared without case), without surrounding blanks.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    // Only the line is lowered, so `name` must be passed in lower case. "Content-Encoding:
    // gzip\r\n" with name "content-encoding" yields "gzip"; a blank before the colon means no
    // match.
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// Called for each header line of every response along a redirect chain. A status line begins a new
// response, so what an earlier response set is cleared. Returning the full size lets curl go on.
size_t read_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->last_activity = std::chrono::steady_clock::now();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->content_disposition.clear();
        transfer->encoded = false;
    } else if (auto value = header_value(line, "content-disposition")) {
        transfer->content_disposition = *value;
    } else if (auto value = header_value(line, "content-encoding")) {
        transfer->encoded = !value->empty() && *value != "identity";
    }
    return size * count;
}

// An exception from the sink is turned into an error here, so it never unwinds through curl's C
// frames.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    transfer->last_activity = std::chrono::steady_clock::now();
    transfer->received += length;
    Result<> written;
    try {
        written = transfer->sink(std::span<const char>(data, length));
    } catch (const std::exception& error) {
        written = fail(error.what());
    }
    if (written) return length;
    transfer->sink_error = std::move(written.error());
    // curl ends the transfer with a write error on any return other than `length`. For an empty
    // piece, 0 would equal `length`, so 1 is returned instead.
    return length == 0 ? 1 : 0;  // anything but `length` stops the transfer
}

// Refuses a bad URL or header before any curl handle exists. The three-character view includes the
// NUL byte, and a CR or LF in a line would let it add further header lines.
Result<> configure(Transfer& transfer) {
    if (auto url = check_url(transfer.request.url); !url) return url;
    for (const std::string& line : transfer.request.headers) {
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail("invalid request header: it holds a line break or a NUL character");
        curl_slist* grown = curl_slist_append(transfer.headers, line.c_str());
        if (!grown) return fail("out of memory");
        transfer.headers = grown;
    }
    transfer.easy = curl_easy_init();
    if (!transfer.easy) return fail("cannot start an HTTP transfer");
    CURL* easy = transfer.easy;
    // Lets `run` get back from a finished easy handle to its `Transfer`.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_URL, transfer.request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    // A status of 400 or more ends the transfer as CURLE_HTTP_RETURNED_ERROR, which `outcome`
    // reports together with the status.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals for its timeouts, which a process with several threads needs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.request.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
    // Larger reads mean fewer trips through the sink for a big body.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    // Every encoding this curl can decode is offered, and the body is saved decoded.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    return {};
}

Result<HttpResponse> outcome(Transfer& transfer, CURLcode code) {
    if (transfer.sink_error) return std::unexpected(std::move(*transfer.sink_error));
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR)
        return fail("the server answered with HTTP status " + std::to_string(status));
    if (code != CURLE_OK) {
        std::string detail = transfer.error_buffer[0] ? transfer.error_buffer : curl_easy_strerror(code);
        return fail(std::move(detail));
    }
    HttpResponse response;
    response.status = status;
    char* effective = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
    // Falls back to the requested URL if curl gives no effective URL.
    response.url = effective ? effective : transfer.request.url;
    response.content_disposition = std::move(transfer.content_disposition);
    return response;
}

// `done` is moved out first, because `reset` destroys the `Transfer` that holds it.
void finish(std::unique_ptr<Transfer> transfer, Result<HttpResponse> result) {
    HttpDone done = std::move(transfer->done);
    transfer.reset();  // the sink and its captures go before the caller hears the end
    // Exceptions from `done` are printed and swallowed, so they cannot end the loop's thread.
    try {
        done(std::move(result));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "HTTP completion handler failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "HTTP completion handler failed\n");
    }
}

// One thread drives every transfer through a curl multi handle.
class Client {
  public:
    // Runs once, through `client()`. The detached thread captures `this`, which is safe to use
    // only because the Client is never destroyed.
    Client() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        if (!multi_) fatal("cannot start the HTTP client");
        std::thread([this] { run(); }).detach();
    }

    void add(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(transfer));
        }
        // Makes a pending `curl_multi_poll` return at once, so a new transfer starts without
        // waiting out the rest of the second.
        curl_multi_wakeup(multi_);
    }

  private:
    void run() {
        for (;;) {
            start_incoming();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            // Each finished transfer is removed and deleted by `end` with the result that
            // `outcome` built.
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURLcode code = message->data.result;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                end(transfer, outcome(*transfer, code));
            }
            report_progress();
            auto wait = end_stalled();
            // Sleeps until there is socket activity, a wakeup, or `wait` milliseconds have passed,
            // whichever comes first.
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }

    void end(Transfer* transfer, Result<HttpResponse> result) {
        curl_multi_remove_handle(multi_, transfer->easy);
        std::erase(active_, transfer);
        finish(std::unique_ptr<Transfer>(transfer), std::move(result));
    }

    // A few times a second while data flows, and at least every second (the loop wakes that often), so that a caller
    // can show progress also while a transfer waits.
    void report_progress() {
        auto now = std::chrono::steady_clock::now();
        for (Transfer* transfer : active_) {
            // At most once per 250 ms for each transfer, and only for transfers that have a
            // progress callback.
            if (!transfer->request.progress || now - transfer->last_progress < std::chrono::milliseconds(250)) continue;
            transfer->last_progress = now;
            DownloadProgress progress;
            progress.received = transfer->received;
            curl_off_t length = -1;
            // The announced length of a compressed body is not the size of what gets saved.
            if (!transfer->encoded &&
                curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length >= 0)
                progress.total = static_cast<std::uint64_t>(length);
            try {
                transfer->request.progress(progress);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "HTTP progress handler failed: %s\n", error.what());
            }
        }
    }

    // Ends the transfers that have received nothing for too long. Returns how long the loop may wait before the next
    // check. curl's own low-speed limit averages over several seconds, so silence is timed here.
    std::chrono::milliseconds end_stalled() {
        auto now = std::chrono::steady_clock::now();
        std::chrono::milliseconds wait(1000);
        // Iterates over a copy because `end` erases from `active_`. For example, a 1500 ms limit
        // with 1200 ms of silence makes `wait` 300 ms. At the limit, the message rounds up:
        // (1500+999)/1000 gives "2 s".
        for (Transfer* transfer : std::vector(active_)) {
            auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->last_activity);
            auto limit = transfer->request.stall_timeout;
            if (silent >= limit) {
                end(transfer, fail("the transfer stopped: nothing was received for " +
                                   std::to_string((limit.count() + 999) / 1000) + " s"));
            } else {
                wait = std::min(wait, limit - silent);
            }
        }
        return wait;
    }

    // The whole queue is swapped out under the lock, so configuring and adding transfers to curl
    // happen without holding the mutex.
    void start_incoming() {
        std::deque<std::unique_ptr<Transfer>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(incoming_);
        }
        for (auto& transfer : batch) {
            auto configured = configure(*transfer);
            if (configured && curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK)
                configured = fail("cannot start an HTTP transfer");
            if (!configured) {
                finish(std::move(transfer), std::unexpected(std::move(configured.error())));
                continue;
            }
            // The stall clock starts when the transfer joins the loop, not when `http_get` created
            // it.
            transfer->last_activity = std::chrono::steady_clock::now();
            active_.push_back(transfer.release());  // owned by the loop until it ends
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    std::vector<Transfer*> active_;  // this thread only
};

// Never destroyed: its thread may still be inside curl while the process exits.
Client& client() {
    // The first call builds the Client and starts its thread; a function-local static is
    // initialised once, even if threads race to make the first call.
    static Client* instance = new Client;
    return *instance;
}

}  // namespace

// Unlike `check_url`, any scheme is accepted here. Every parse failure, and a URL with no host,
// gives "".
std::string url_host(std::string_view url) {
    UrlHandle handle;
    if (!handle.url) return "";
    if (curl_url_set(handle.url, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "";
    char* host = nullptr;
    if (curl_url_get(handle.url, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return "";
    std::string text = host;
    curl_free(host);
    // International names in their ASCII form, as the engine sends them; the same form the bridge's rule compares.
    return canonical_host(text);
}

// Returns before anything is checked; a bad URL or header is reported later through `done`, on the
// client's thread.
void http_get(HttpRequest request, HttpSink sink, HttpDone done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->sink = std::move(sink);
    transfer->done = std::move(done);
    client().add(std::move(transfer));
}

}  // namespace shell
