#pragma once
// `httpClient`: every outgoing HTTP request (identity platform, Graph, webhook, status
// command) goes through here, with libcurl: the system's CA store, the system's proxy
// settings, redirects followed, and time limits (the whole exchange, or for a request that
// carries a body, the time it may stand still).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/signal.h"

namespace ferrovane::graph {

// Whether a request goes through the system's proxy settings (http_proxy, https_proxy,
// all_proxy, no_proxy), as every request to Microsoft and elsewhere does, or straight to
// its address, as the status command's request to the service on this PC must: a proxy
// elsewhere can't reach our loopback.
enum class Proxy { system, none };

// 120 seconds and 60 seconds, unless the test build of the program set others.
std::chrono::milliseconds requestTimeLimit();
std::chrono::milliseconds requestStallLimit();
// The test build shortens both, so a test can show them without waiting minutes.
void setRequestLimitsForTest(std::chrono::milliseconds total, std::chrono::milliseconds stall);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    std::string body;
    // A request without a body has its answer within `timeout`, or fails. One that carries a
    // body (a scan) takes as long as the office's line needs to send it: it fails when nothing
    // moves for `stallLimit` (with ErrorKind::stalled once part of the body went), when its
    // connection isn't made within `timeout`, or when the reply isn't in `timeout` after the
    // body was all sent.
    std::chrono::milliseconds timeout = requestTimeLimit();
    std::chrono::milliseconds stallLimit = requestStallLimit();
    Proxy proxy = Proxy::system;
};

struct HttpResponse {
    int status = 0;
    std::string reason;  // the reason phrase as received ("Bad Gateway"), or the standard one
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, as received
    // The first header of that name (any letter case), or "".
    std::string header(const std::string& name) const;
    // "502 Bad Gateway": the status line's code and reason.
    std::string statusLine() const;
};

// A transport failure or time-out is an error; any HTTP status is a response. Once the
// signal given to cancelRequestsOn is closed, a request in flight is cut short and new ones
// fail at once, with an error of kind `cancelled`.
Result<HttpResponse> httpClient(const HttpRequest& request);

// Tests and fuzz targets answer the requests themselves; an empty function restores libcurl.
using HttpFunc = std::function<Result<HttpResponse>(const HttpRequest& request)>;
void setHttpClientForTest(HttpFunc fn);

// The proxy libcurl is to use for `url` when the system names one (Windows' settings): its
// address, or "" to go direct when the system's bypass list names the URL's host. Nothing
// when the system names none: libcurl then takes the environment's, as on Linux. The
// webhook's requests take it too.
std::optional<std::string> systemProxyFor(const std::string& url);

// `run` hands its stop signal over here, so that stopping never waits for Microsoft.
void cancelRequestsOn(StopSignal stop);
// True once that signal is closed: other HTTP clients (the webhook's) stop on it too.
bool requestsCancelled();

// "a=1&b=two%20words": an application/x-www-form-urlencoded body.
std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& form);
std::string queryEscape(const std::string& text);

}  // namespace ferrovane::graph
