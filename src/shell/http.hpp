// An asynchronous HTTP client: GET requests whose bodies stream to the caller, any number at once.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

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
};

struct HttpResponse {
    long status = 0;
    std::string url;  // where the body came from, after redirects
};

// Takes each piece of the body in order. An error stops the transfer and becomes its result.
using HttpSink = std::function<Result<>(std::span<const char> piece)>;
// Called once per request with the final status, or with why the request failed.
using HttpDone = std::function<void(Result<HttpResponse> result)>;

// Starts a GET request and returns at once. Redirects are followed (at most 10); a status of 400 or more fails the
// request before any of its body reaches the sink. `sink` and `done` run on the client's own thread, which serves
// every request: they must not block for long.
void http_get(HttpRequest request, HttpSink sink, HttpDone done);

}  // namespace shell
