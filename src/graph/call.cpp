#include "graph/call.h"

#include <openssl/crypto.h>

#include "common/text.h"
#include "graph/endpoints.h"
#include "graph/http.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "store/config.h"

namespace ferrovane::graph {

namespace {

// The `code` and `message` inside Graph's `error` object; empty when the reply doesn't have them.
struct GraphRefusal {
    std::string code, message;
};
GraphRefusal graphRefusal(const std::string& body) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_object()) return {};
    auto err = doc->find("error");
    if (err == doc->end() || !err->is_object()) return {};
    return {json::readText(*err, "code"), json::readText(*err, "message")};
}

// The seconds of a Retry-After header (Graph gives seconds); nothing when it is missing or
// not a number. Held to longestRetryAfter.
std::optional<std::chrono::seconds> parseRetryAfter(const std::string& value) {
    std::string text = trimSpace(value);
    if (text.empty()) return std::nullopt;
    int64_t seconds = -1;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        seconds = text.size() > 9 ? longestRetryAfter.count() : std::stoll(text);
    }
    if (seconds < 0) return std::nullopt;
    return std::min(std::chrono::seconds(seconds), longestRetryAfter);
}

}  // namespace

Error graphError(int status, const std::string& msg, int retryAfterSeconds, const std::string& code) {
    std::string text = format("Microsoft 365 said %d: %s", status, msg.c_str());
    // What the reply says besides its status, innermost first: its error code, then the wait.
    Error detail;
    if (!code.empty()) detail = Error(code, ErrorKind::graphCode);
    if (retryAfterSeconds > 0) {
        std::string wait = format("wait %d seconds", retryAfterSeconds);
        detail = detail ? Error::wrapping(wait, detail, ErrorKind::retryAfter, retryAfterSeconds)
                        : Error(wait, ErrorKind::retryAfter, retryAfterSeconds);
    }
    if (!detail) return Error(std::move(text), ErrorKind::graph, status);
    return Error::wrapping(std::move(text), detail, ErrorKind::graph, status);
}

Error replyError(const HttpResponse& response, const std::string& msg, const std::string& code) {
    auto wait = parseRetryAfter(response.header("Retry-After"));
    return graphError(response.status, msg, wait ? static_cast<int>(wait->count()) : 0, code);
}

std::string graphCode(const Error& err) {
    const Error* code = err.find(ErrorKind::graphCode);
    return code == nullptr ? "" : code->text();
}

std::optional<std::chrono::seconds> retryAfter(const Error& err) {
    const Error* wait = err.find(ErrorKind::retryAfter);
    if (wait == nullptr) return std::nullopt;
    return std::chrono::seconds(wait->code());
}

Error unreadableError(const Error& cause) { return Error::wrapping(cause.text(), cause, ErrorKind::unreadable); }

Error call(const std::string& method, const std::string& url, const std::string& contentType, std::string body,
           json::Table* out) {
    auto access = token();
    if (!access) return access.error();

    HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    request.headers.emplace_back("Authorization", "Bearer " + *access);
    OPENSSL_cleanse(access->data(), access->size());
    if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
    std::string& authorization = request.headers.front().second;
    auto response = httpClient(request);
    // Unattended, a token Graph no longer takes is fetched again at once, and the request sent
    // once more: no person has to sign in for that.
    if (response && response->status == 401 && certificateMode(store::getConfig())) {
        dropToken();
        auto again = token();
        OPENSSL_cleanse(authorization.data(), authorization.size());
        if (!again) return again.error();
        authorization = "Bearer " + *again;
        OPENSSL_cleanse(again->data(), again->size());
        response = httpClient(request);
    }
    OPENSSL_cleanse(authorization.data(), authorization.size());
    if (!response) return response.error();

    if (response->status < 300) {
        if (out == nullptr) return Error();
        auto doc = json::parse(response->body);
        if (!doc) return Error(format("Microsoft 365 sent a reply that isn't JSON (%s)", response->statusLine().c_str()));
        *out = std::move(*doc);
        return Error();
    }
    if (response->status == 401) dropToken();
    GraphRefusal refusal = graphRefusal(response->body);
    return replyError(*response, firstLine(refusal.message), refusal.code);
}

bool permanent(const Error& err) {
    if (err.is(ErrorKind::tooBig) || err.is(ErrorKind::unreadable)) return true;
    if (const Error* g = err.find(ErrorKind::graph)) {
        int status = g->code();
        return status >= 400 && status <= 499 && status != 401 && status != 429;
    }
    return false;
}

Result<std::string> whoAmI() {
    json::Table me;
    if (Error err = call("GET", graphBase() + "/me?$select=mail,userPrincipalName", "", "", &me)) return fail(err);
    if (!me.is_object()) return fail("Microsoft 365 didn't say which mailbox this is");
    std::string mail = json::readText(me, "mail");
    if (mail.empty()) mail = json::readText(me, "userPrincipalName");
    // An empty name would pass for a signed-in mailbox that nothing can be sent as.
    if (mail.empty()) return fail("Microsoft 365 didn't say which mailbox this is");
    return mail;
}

}  // namespace ferrovane::graph
