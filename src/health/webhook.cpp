// The webhook channel of alerts, with an HTTP client of its own: 15 seconds for the whole
// exchange, redirects followed only to http and https and at most 5 times, the reply read
// no further than its status line and headers.

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "common/process.h"
#include "common/text.h"
#include "graph/http.h"
#include "health/alert.h"

namespace ferrovane::health {

namespace {

constexpr std::chrono::milliseconds webhookTimeout{15000};
std::atomic<int64_t> timeoutOverrideMs{0};

struct Reply {
    std::string reason;  // of the last status line seen (redirects and "100 Continue" come first)
    bool bodyStarted = false;
};

// Every status line starts a new response; keep the last one's reason phrase.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::string_view line(data, size * count);
    if (startsWith(line, "HTTP/")) {
        reply->reason.clear();
        size_t sp = line.find(' ');
        size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) {
            // Printable characters only: the reason ends up in the activity log.
            for (char c : line.substr(sp2 + 1)) {
                if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) reply->reason += c;
            }
            reply->reason = trimSpace(reply->reason).substr(0, 100);
        }
    }
    return size * count;
}

// The reply is closed unread: stop at the first byte of the final response's body.
size_t onBody(char*, size_t, size_t, void* user) {
    static_cast<Reply*>(user)->bodyStarted = true;
    return 0;
}

// A stop cuts the post short, so the monitor never holds up the end of the service.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return graph::requestsCancelled() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void setWebhookTimeoutForTest(std::chrono::milliseconds timeout) { timeoutOverrideMs = timeout.count(); }

std::string webhookPayload(const std::string& computer, const alert& a, const store::Config& config) {
    json::Table payload = json::Table::object();
    payload["account"] = config.Account;
    payload["at"] = Time::fromUnix(Time::now().unixSeconds()).rfc3339();
    payload["computer"] = computer;
    payload["event_id"] = a.eventID;
    payload["kind"] = a.kind;
    payload["level"] = a.level;
    payload["message"] = a.message;
    payload["product"] = "ferrovane";
    payload["text"] = format("Ferrovane on %s: %s. %s", computer.c_str(), a.title.c_str(), a.message.c_str());
    payload["title"] = a.title;
    payload["version"] = version;
    return json::write(payload);
}

Error postWebhook(const std::string& url, const std::string& computer, const alert& a,
                  const store::Config& config) {
    // Debian's libcurl (7.88) makes its global set-up thread-safe, so this may meet the
    // Graph client's own call on another thread.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const Error unreachable("couldn't reach the webhook");

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return unreachable;
    CURL* c = curl.get();
    std::string body = webhookPayload(computer, a, config);
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    int64_t overrideMs = timeoutOverrideMs;
    long timeoutMs = static_cast<long>(overrideMs > 0 ? overrideMs : webhookTimeout.count());
    Reply reply;

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // A redirect must not lead to a local file or another protocol.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from the monitor's thread
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (auto proxy = graph::systemProxyFor(url)) curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_USERAGENT, (std::string("Ferrovane/") + version).c_str());
#ifdef _WIN32
    // OpenSSL on Windows has no roots of its own: trust those of Windows' certificate store.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(c);
    // Stopping at the body is how the reply is closed unread; anything else means no reply.
    // libcurl's own error text is not used: it can name the address.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.bodyStarted)) return unreachable;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) return unreachable;
    if (status < 300) return Error();
    graph::HttpResponse answered;
    answered.status = static_cast<int>(status);
    answered.reason = reply.reason;
    return Error("the webhook answered " + answered.statusLine());
}

}  // namespace ferrovane::health
