// An asynchronous HTTP client: GET requests whose bodies stream to the caller, any number at once.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/download.hpp"
#include "shell/error.hpp"

namespace shell {

struct HttpRequest {
    // An absolute http or https URL; other schemes are refused.
    std::string url;
    // Extra header lines, "Name: value" (User-Agent, Cookie, ...). A Cookie header is not carried over to a redirect
    // that leads to another host, port or scheme.
    std::vector<std::string> headers;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // The transfer fails when nothing arrives for this long; a transfer that keeps receiving has no time limit.
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
    // How much of the body has arrived, on the client's thread: a few times a second while data flows, and at least
    // every second. The total is the body's size when the server gave it (never for a compressed body).
    std::function<void(const DownloadProgress&)> progress;
};

struct HttpResponse {
    long status = 0;
    std::string url;  // where the body came from, after redirects
    // The Content-Disposition header of the final response ("" when none): it may name the file.
    std::string content_disposition;
};

// Takes each piece of the body in order. An error stops the transfer and becomes its result.
using HttpSink = std::function<Result<>(std::span<const char> piece)>;
// Called once per request with the final status, or with why the request failed.
using HttpDone = std::function<void(Result<HttpResponse> result)>;

// Starts a GET request and returns at once. Redirects are followed (at most 10); a status of 400 or more fails the
// request before any of its body reaches the sink. A body sent compressed (gzip, deflate, br, zstd) reaches the sink
// decoded, as a browser would save it. `sink` and `done` run on the client's own thread, which serves
// every request: they must not block for long.
void http_get(HttpRequest request, HttpSink sink, HttpDone done);

// The host of an absolute URL in the form used to compare hosts: lower case, an international name in its ASCII
// (punycode) form, an IPv6 address without brackets. "" when the text is no absolute URL with a host.
std::string url_host(std::string_view url);

}  // namespace shell
