#include "web/browser_login.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "common/base64.h"
#include "common/process.h"
#include "graph/device_login.h"
#include "graph/endpoints.h"
#include "graph/explain.h"
#include "graph/http.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::web {

namespace {

constexpr auto pendingLife = std::chrono::minutes(10);

std::mutex pendingMu;
std::map<std::string, pendingAuth> pendingAuths;

std::string escapeHTML(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string randToken(size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        std::fprintf(stderr, "Ferrovane stopped: the system's random number source failed.\n");
        std::abort();
    }
    return base64url(bytes);
}

std::pair<std::string, std::string> pkcePair() {
    std::string verifier = randToken(32);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return {verifier, base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest))};
}

Result<std::string> startBrowserLogin() {
    store::Config config = store::getConfig();
    auto signingIn = graph::personSignInApp(config);
    if (!signingIn) return fail(signingIn.error());
    const graph::SignInApp& app = *signingIn;
    auto [verifier, challenge] = pkcePair();
    std::string state = randToken(32);
    std::string scope = graph::scopeFor(config, graph::ScopeUse::signIn);

    Time now = Time::now();
    {
        std::lock_guard lock(pendingMu);
        for (auto it = pendingAuths.begin(); it != pendingAuths.end();) {
            it = it->second.expires < now ? pendingAuths.erase(it) : std::next(it);
        }
        // Starts that are never finished must not pile up within their ten minutes.
        while (pendingAuths.size() >= maxPendingAuths) {
            auto oldest = pendingAuths.begin();
            for (auto it = pendingAuths.begin(); it != pendingAuths.end(); ++it) {
                if (it->second.expires < oldest->second.expires) oldest = it;
            }
            pendingAuths.erase(oldest);
        }
        pendingAuths[state] = pendingAuth{verifier, scope, now.add(pendingLife), app};
    }

    // The keys in alphabetical order.
    std::vector<std::pair<std::string, std::string>> query = {
        {"client_id", app.clientID},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"prompt", "select_account"},
        {"redirect_uri", redirectURI()},
        {"response_mode", "query"},
        {"response_type", "code"},
        {"scope", scope},
        {"state", state},
    };
    return graph::authBase(app) + "/authorize?" + graph::encodeForm(query);
}

std::optional<pendingAuth> takeState(const std::string& state) {
    if (state.empty()) return std::nullopt;
    Time now = Time::now();
    std::lock_guard lock(pendingMu);
    auto it = pendingAuths.find(state);
    if (it == pendingAuths.end()) return std::nullopt;
    pendingAuth entry = std::move(it->second);
    pendingAuths.erase(it);
    if (now > entry.expires) return std::nullopt;
    return entry;
}

size_t pendingAuthCount() {
    std::lock_guard lock(pendingMu);
    return pendingAuths.size();
}

void setLoginResult(const std::string& state, const std::string& message) {
    auto record = std::make_shared<graph::DeviceLogin>();
    record->Method = "browser";
    record->State = state;
    record->Message = message;
    graph::setActiveLogin(record);
}

void callbackPage(httplib::Response& res, int status, const std::string& title, const std::string& body) {
    res.status = status;
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    std::string page =
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "<head><meta charset=\"utf-8\"><title>Ferrovane</title></head>\n"
        "<body style=\"font:16px/1.55 'Segoe UI',system-ui,sans-serif;background:#FFFBF3;color:#362A22;"
        "max-width:620px;margin:60px auto;padding:0 20px\">\n"
        "<h1 style=\"font-size:24px;color:#1F1710\">" +
        escapeHTML(title) +
        "</h1>\n"
        "<p>" +
        body +
        "</p>\n"
        "<p><a href=\"/\" style=\"color:#C81E52\">Open the Ferrovane setup page</a></p>\n"
        "</body>\n"
        "</html>\n";
    res.set_content(page, "text/html; charset=utf-8");
}

void authCallback(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    if (req.method != "GET") {
        res.status = 403;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content("forbidden\n", "text/plain; charset=utf-8");
        return;
    }
    auto param = [&](const char* key) { return req.get_param_value(key); };

    if (!param("admin_consent").empty() && param("state").empty()) {
        return callbackPage(res, 200, "Admin approval recorded",
                            "Thanks. Go back to the Ferrovane setup page and click <b>Sign in with Microsoft</b>.");
    }
    auto entry = takeState(param("state"));
    if (!entry) {
        return callbackPage(res, 400, "This sign-in link has expired",
                            "It was already used, is more than 10 minutes old, or didn't start on this PC. Go back "
                            "to the Ferrovane setup page and click <b>Sign in with Microsoft</b> again.");
    }

    if (!param("error").empty()) {
        std::string message = graph::explainAuthError(param("error"), param("error_description"));
        setLoginResult("failed", message);
        store::logf("Microsoft sign-in failed: %s", message.c_str());
    } else if (!param("code").empty()) {
        Error failed;
        std::string address;
        auto reply = graph::postForm(graph::authBase(entry->app) + "/token",
                                     {{"grant_type", "authorization_code"},
                                      {"client_id", entry->app.clientID},
                                      {"code", param("code")},
                                      {"redirect_uri", redirectURI()},
                                      {"code_verifier", entry->verifier},
                                      {"scope", entry->scope}});
        if (!reply) {
            failed = reply.error();
        } else if (!reply->Error.empty()) {
            failed = Error(graph::explainAuthError(reply->Error, reply->Description));
        } else {
            auto done = graph::finishLogin(*reply, entry->app);
            if (!done) {
                failed = done.error();
            } else {
                address = *done;
            }
        }
        if (failed) {
            setLoginResult("failed", failed.text());
            store::logf("Microsoft sign-in failed: %s", failed.text().c_str());
        } else {
            setLoginResult("done", address);
        }
    } else {
        setLoginResult("failed", "Microsoft didn't return a sign-in code. Click Sign in with Microsoft again.");
    }
    res.status = 303;
    res.set_header("Location", "/");
}

}  // namespace ferrovane::web
