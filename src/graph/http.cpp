#include "graph/http.h"


#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "common/process.h"
#include "common/text.h"
#include "platform/proxy.h"
#include "platform/socket.h"

namespace ferrovane::graph {

namespace {

std::mutex httpFnMu;
HttpFunc httpFn;

// curl_global_init is not thread-safe itself; every request path goes through here first.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Name lookups and TLS sessions are shared by every request: libcurl supports sharing those
// between threads, one lock per kind of data. Connections are not (libcurl documents sharing
// its connection cache between concurrent threads as unsupported): each easy handle keeps its
// own, and handles are lent to one request at a time (`Handles`), so scans sent one after
// another reuse the connection to Graph instead of paying for a new TCP and TLS handshake.
std::mutex shareLocks[CURL_LOCK_DATA_LAST];

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

// Lives as long as the process.
CURLSH* sharedLookups() {
    static CURLSH* share = [] {
        CURLSH* s = curl_share_init();
        if (s == nullptr) return s;
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lockShare);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlockShare);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return s;
    }();
    return share;
}

// Every connection libcurl opens: an upload's progress is then the line's (the body a
// request sent is what left the PC, not what filled the system's buffer).
int onSocket(void*, curl_socket_t s, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) platform::keepUnsentSmall(static_cast<platform::SocketHandle>(s));
    return CURL_SOCKOPT_OK;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Handle = std::unique_ptr<CURL, CurlDeleter>;

// The easy handles not in use, each with the connections it keeps open. A request borrows
// one (or makes one when none is free) and gives it back when it is done, so a handle and its
// connections are only ever used by one thread at a time. As many are kept as requests ran at
// once, up to keptHandles: the four sends, the monitor's alerts and the page's actions.
class Handles {
public:
    Handle borrow() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                Handle h = std::move(idle_.back());
                idle_.pop_back();
                return h;
            }
        }
        return Handle(curl_easy_init());
    }
    void giveBack(Handle h) {
        // Options of the last request go; its connections, lookups and TLS sessions stay.
        curl_easy_reset(h.get());
        std::lock_guard lock(mu_);
        if (idle_.size() < keptHandles) idle_.push_back(std::move(h));
    }

private:
    static constexpr size_t keptHandles = 8;
    std::mutex mu_;
    std::vector<Handle> idle_;  // guarded by mu_
};

// Lives as long as the process: a handle given back while the process ends must find it.
Handles& handles() {
    static Handles* pool = new Handles();
    return *pool;
}

const char* standardReason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// The stall limit in whole seconds, as libcurl counts it: at least one.
long long stallSeconds(const HttpRequest& request) {
    return std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(request.stallLimit).count());
}

struct Exchange {
    HttpResponse response;
    bool sawStatusLine = false;
    std::optional<StopSignal> stop;
    // A request with a body: once the body is all sent, the reply must be in within this.
    std::optional<std::chrono::milliseconds> replyLimit;
    std::optional<std::chrono::steady_clock::time_point> bodySentAt;
    bool replyTooLate = false;
};

std::mutex cancelMu;
std::optional<StopSignal> cancelSignal;  // guarded by cancelMu

std::optional<StopSignal> currentCancel() {
    std::lock_guard lock(cancelMu);
    return cancelSignal;
}

// libcurl calls this often during a transfer and about once a second while it waits, so a
// stop cuts a request short within about a second.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->stop && ex->stop->closed()) return 1;
    // The body may take as long as the line needs; the reply to it may not (a reply that
    // trickles a byte at a time would hold the send for ever).
    if (ex->replyLimit && uploadTotal > 0 && uploaded >= uploadTotal) {
        auto now = std::chrono::steady_clock::now();
        if (!ex->bodySentAt) ex->bodySentAt = now;
        if (now - *ex->bodySentAt > *ex->replyLimit) {
            ex->replyTooLate = true;
            return 1;
        }
    }
    return 0;
}

Error stopping(const std::string& host) {
    return Error(format("the request to %s was cut short because Ferrovane is stopping", host.c_str()),
                 ErrorKind::cancelled);
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->response.body.append(data, size * count);
    return size * count;
}

// Every status line starts a new response (redirects, "100 Continue"): keep the last one's
// reason phrase and headers.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (startsWith(line, "HTTP/")) {
        ex->sawStatusLine = true;
        ex->response.headers.clear();
        ex->response.reason.clear();
        // "HTTP/1.1 502 Bad Gateway": the reason is whatever follows the code.
        size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            size_t sp2 = line.find(' ', sp + 1);
            if (sp2 != std::string::npos) ex->response.reason = trimSpace(line.substr(sp2 + 1));
        }
        return size * count;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0)
        ex->response.headers.emplace_back(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
    return size * count;
}

// The scheme, host and port of a URL for error texts: the path and query can carry
// secrets (upload URLs hold their own authorisation), so they are never shown.
std::string hostOf(const std::string& url) {
    std::string out;
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) out = host;
        curl_free(host);
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) out += std::string(":") + port;
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string HttpResponse::statusLine() const {
    std::string r = reason.empty() ? standardReason(status) : reason;
    return r.empty() ? std::to_string(status) : std::to_string(status) + " " + r;
}

std::string HttpResponse::header(const std::string& name) const {
    std::string want = toLower(name);
    for (const auto& [key, value] : headers) {
        if (toLower(key) == want) return value;
    }
    return "";
}

namespace {
std::atomic<int64_t> timeLimitForTest{0}, stallLimitForTest{0};  // milliseconds; 0: the real ones
}  // namespace

std::chrono::milliseconds requestTimeLimit() {
    int64_t test = timeLimitForTest.load();
    return test > 0 ? std::chrono::milliseconds(test) : std::chrono::seconds(120);
}

std::chrono::milliseconds requestStallLimit() {
    int64_t test = stallLimitForTest.load();
    return test > 0 ? std::chrono::milliseconds(test) : std::chrono::seconds(60);
}

void setRequestLimitsForTest(std::chrono::milliseconds total, std::chrono::milliseconds stall) {
    timeLimitForTest = total.count();
    stallLimitForTest = stall.count();
}

void setHttpClientForTest(HttpFunc fn) {
    std::lock_guard lock(httpFnMu);
    httpFn = std::move(fn);
}

Result<HttpResponse> httpClient(const HttpRequest& request) {
    HttpFunc replacement;
    {
        std::lock_guard lock(httpFnMu);
        replacement = httpFn;
    }
    if (replacement) return replacement(request);
    initCurl();
    std::string host = hostOf(request.url);
    if (host.empty()) return fail("can't send a request to an address that isn't a usable URL");

    Exchange ex;
    ex.stop = currentCancel();
    if (ex.stop && ex.stop->closed()) return fail(stopping(host));

    // Given back when the request is done, however it ends; nothing of this request (the
    // buffers below) is left set on it.
    struct Borrowed {
        Handle h = handles().borrow();
        ~Borrowed() {
            if (h) handles().giveBack(std::move(h));
        }
    } borrowed;
    CURL* c = borrowed.h.get();
    if (c == nullptr) return fail("couldn't start an HTTP request");
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from worker threads
    // A body may take as long as the line needs, as long as it moves; anything else has its
    // answer within the time limit.
    bool carriesBody = !request.body.empty();
    if (carriesBody) {
        ex.replyLimit = request.timeout;
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallSeconds(request)));
    } else {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, (std::string("Ferrovane/") + version).c_str());
#ifdef _WIN32
    // OpenSSL on Windows has no roots of its own: trust those of Windows' certificate store.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (CURLSH* share = sharedLookups()) curl_easy_setopt(c, CURLOPT_SHARE, share);
    // An empty proxy overrides the proxy variables of the environment.
    if (request.proxy == Proxy::none) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    } else if (auto proxy = systemProxyFor(request.url)) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
    }

    bool hasContentType = false;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        if (toLower(name) == "content-type") hasContentType = true;
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // libcurl would add its own Content-Type to a POST and "Expect: 100-continue" to larger
    // bodies; the caller decides the first, and the second only costs a round trip.
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    const std::string& method = request.method;
    if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (method == "POST") {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (method == "POST" || !request.body.empty() || method == "PUT" || method == "PATCH") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ex.replyTooLate) {
        return fail(Error(format("no reply from %s in time after the request was sent", host.c_str()),
                          ErrorKind::timeout));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(stopping(host));
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            curl_off_t sent = 0;
            curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
            // Part of the body went: the connection stalled, which says nothing about the
            // requests beside it.
            if (carriesBody && sent > 0) {
                return fail(Error(format("the connection to %s stopped moving for %lld seconds, with %lld of %zu "
                                         "bytes sent",
                                         host.c_str(), static_cast<long long>(stallSeconds(request)),
                                         static_cast<long long>(sent), request.body.size()),
                                  ErrorKind::stalled));
            }
            return fail(Error(format("no reply from %s in time: %s", host.c_str(), detail.c_str()), ErrorKind::timeout));
        }
        return fail(format("couldn't reach %s: %s", host.c_str(), detail.c_str()));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = static_cast<int>(status);
    if (ex.response.reason.empty()) ex.response.reason = standardReason(ex.response.status);
    return ex.response;
}

std::optional<std::string> systemProxyFor(const std::string& url) {
    auto proxy = platform::systemProxy();
    if (!proxy) return std::nullopt;
    return platform::bypassesProxy(*proxy, hostOf(url)) ? std::string() : proxy->address;
}

void cancelRequestsOn(StopSignal stop) {
    std::lock_guard lock(cancelMu);
    cancelSignal = std::move(stop);
}

bool requestsCancelled() {
    auto stop = currentCancel();
    return stop && stop->closed();
}

std::string queryEscape(const std::string& text) {
    initCurl();
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) return "";
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& form) {
    std::string out;
    for (const auto& [key, value] : form) {
        if (!out.empty()) out += '&';
        out += queryEscape(key);
        out += '=';
        out += queryEscape(value);
    }
    return out;
}

}  // namespace ferrovane::graph
