#include "graph/tokens.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <sstream>

#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/time.h"
#include "graph/app_token.h"
#include "graph/endpoints.h"
#include "graph/explain.h"
#include "graph/http.h"
#include "graph/sign_in_mode.h"
#include "store/config.h"
#include "store/log.h"
#include "store/protect.h"

namespace ferrovane::graph {

namespace {

// The access token lives only here. tokenMu guards these two and is never held across a
// network request or a settings edit.
std::mutex tokenMu;
std::string cachedToken;
Time tokenExpiry;

// Sign-outs and new sign-ins bump the generation. A refresh that was under way when one
// happened must not write its tokens (or its failure) back: a sign-out would otherwise
// find the refresh token stored again a moment later, and a new sign-in could be
// overwritten with the previous mailbox's tokens. saveMu orders these writes; it is held
// while the settings are edited but never across a network request.
std::mutex saveMu;
// One refresh at a time: the sends that find the access token expired together wait for the
// first one's refresh instead of each asking the identity platform. Held across the request.
std::mutex refreshMu;
uint64_t generation = 0;

const char* unreadableSignIn =
    "The stored Microsoft 365 sign-in can't be read on this PC. Sign in again on the setup page.";


// Stores a successful reply. `expected` is the generation the refresh started in, or
// nothing for a new sign-in. Returns false (and stores nothing) when a sign-out or a newer
// sign-in came in between. A new sign-in that names the app it started with stores nothing
// either when another app is in use now: `err` says so.
bool keepTokens(const tokenResp& reply, const uint64_t* expected, const SignInApp* startedWith, Error& err) {
    std::lock_guard save(saveMu);
    if (expected != nullptr && *expected != generation) return false;
    if (startedWith != nullptr && signInApp(store::getConfig()) != *startedWith) {
        err = Error(appChangedDuringSignIn);
        return true;
    }
    if (startedWith != nullptr && certificateMode(store::getConfig())) {
        err = Error(sendsUnattended);
        return true;
    }
    if (expected == nullptr) ++generation;
    {
        std::lock_guard lock(tokenMu);
        cachedToken = reply.AccessToken;
        tokenExpiry = Time::now().add(std::chrono::seconds(reply.ExpiresIn - 120));
    }
    Time now = Time::now();
    store::updateConfig([&](store::Config& c) {
        if (!reply.Scope.empty()) {
            c.LargeGranted = hasReadWrite(reply.Scope);
            c.SendAsGranted = hasSendShared(reply.Scope);
        }
        c.LastRefresh = now;
        c.SignInError.clear();
    });
    if (!reply.RefreshToken.empty()) {
        auto sealed = store::protectSetting(reply.RefreshToken);
        if (!sealed) {
            err = Error::wrapping("couldn't store the sign-in: " + sealed.error().text(), sealed.error());
            return true;
        }
        store::updateConfig([&](store::Config& c) { c.RefreshToken = *sealed; });
    }
    return true;
}

// signInFailed for a refresh, unless a sign-out or new sign-in came in between.
bool recordFailure(const std::string& message, uint64_t expected) {
    std::lock_guard save(saveMu);
    if (expected != generation) return false;
    signInFailed(message);
    return true;
}

}  // namespace

Error errSignedOut() { return Error("signed out", ErrorKind::signedOut); }

void signInFailed(const std::string& message) {
    Time now = Time::now();
    store::updateConfig([&](store::Config& c) {
        if (c.SignInError.empty()) c.SignInErrorAt = now;
        c.SignInError = message;
    });
}

Error saveTokens(const tokenResp& reply) {
    Error err;
    keepTokens(reply, nullptr, nullptr, err);
    return err;
}

Error saveTokens(const tokenResp& reply, const SignInApp& startedWith) {
    Error err;
    keepTokens(reply, nullptr, &startedWith, err);
    return err;
}

void dropToken() {
    {
        std::lock_guard lock(tokenMu);
        if (!cachedToken.empty()) OPENSSL_cleanse(cachedToken.data(), cachedToken.size());
        cachedToken.clear();
    }
    dropAppToken();
}

void signOut() {
    std::lock_guard save(saveMu);
    ++generation;
    dropToken();
    store::updateConfig([](store::Config& c) {
        c.Account.clear();
        c.RefreshToken.clear();
        c.SignInError.clear();
        // Unattended sending ends too: with no mailbox to send as, nothing is signed in.
        c.Mode.clear();
        c.Mailbox.clear();
    });
}

void replaceSignIn(const std::function<void(store::Config&)>& edit) {
    std::lock_guard save(saveMu);
    ++generation;
    dropToken();
    store::updateConfig([&](store::Config& c) {
        c.RefreshToken.clear();
        c.SignInError.clear();
        c.LargeGranted = false;
        c.SendDenied.clear();
        c.LastRefresh = Time();  // the new way in has had no answer yet
        edit(c);
    });
}

bool changeApp(const std::string& appID, const std::string& tenant) {
    bool changed = false, keepsCertificate = false;
    std::string signedOut;
    store::Config after;
    {
        std::lock_guard save(saveMu);
        store::updateConfig([&](store::Config& c) {
            changed = c.AppID != appID || c.Tenant != tenant;
            if (!changed) return;
            c.AppID = appID;
            c.Tenant = tenant;
            // Unattended sending goes on with another app registration of the organization's
            // own (the certificate is this PC's, not the app's); without one it can't.
            keepsCertificate = certificateMode(c) && !appID.empty() && !tenant.empty();
            if (!keepsCertificate) {
                signedOut = c.Account;
                c.Account.clear();
                c.Mode.clear();
                c.Mailbox.clear();
            }
            c.RefreshToken.clear();
            c.SignInError.clear();
            c.LargeGranted = false;
            c.SendAsGranted = false;
            after = c;
        });
        if (!changed) return false;
        // A refresh under way now stores nothing, and the next request finds no token.
        ++generation;
        dropToken();
    }
    std::string now = appSource(after) == "none"
                          ? "Ferrovane has no Microsoft app registration to sign in with now"
                          : "Ferrovane now signs in through " + describeApp(after);
    if (keepsCertificate) {
        store::logf("%s. Upload this PC's certificate to that app registration and allow it to send as %s (setup page "
                    "at http://localhost:%d, step 1); scans wait in the queue until then.",
                    now.c_str(), after.Mailbox.c_str(), uiPort);
    } else if (!signedOut.empty()) {
        store::logf("%s, so it signed %s out: a sign-in belongs to the app registration it was made with. Scans "
                    "wait in the queue until someone signs in again on the setup page at http://localhost:%d.",
                    now.c_str(), signedOut.c_str(), uiPort);
    } else if (appSource(after) == "none") {
        store::logf("%s. Set one up under step 1 on the setup page at http://localhost:%d.", now.c_str(), uiPort);
    } else {
        store::logf("%s. Sign in on the setup page at http://localhost:%d.", now.c_str(), uiPort);
    }
    return true;
}

Result<std::string> token() {
    if (certificateMode(store::getConfig())) return appToken();
    // A refresh overtaken by a sign-out or a new sign-in starts over; the second round then
    // finds the new access token, or no sign-in at all.
    for (int round = 0;; ++round) {
        {
            std::lock_guard lock(tokenMu);
            if (!cachedToken.empty() && Time::now() < tokenExpiry) return cachedToken;
        }
        std::lock_guard refreshing(refreshMu);
        {
            std::lock_guard lock(tokenMu);
            if (!cachedToken.empty() && Time::now() < tokenExpiry) return cachedToken;
        }
        uint64_t started;
        {
            std::lock_guard save(saveMu);
            started = generation;
        }

        store::Config config = store::getConfig();
        store::Secret refresh = store::unprotectSetting(config.RefreshToken);
        if (refresh.text.empty()) {
            if (!config.Account.empty()) recordFailure(unreadableSignIn, started);
            return fail(errSignedOut());
        }

        auto reply = postForm(authBase(config) + "/token", {{"grant_type", "refresh_token"},
                                                            {"client_id", appID(config)},
                                                            {"refresh_token", refresh.text},
                                                            {"scope", scopeFor(config, ScopeUse::refresh)}});
        if (!reply) return fail(reply.error());

        if (reply->Error.empty()) {
            Error err;
            if (!keepTokens(*reply, &started, nullptr, err)) {
                if (round < 3) continue;
                return fail(errSignedOut());
            }
            if (err) return fail(err);
            return reply->AccessToken;
        }
        if (needsNewSignIn(reply->Error, reply->Description)) {
            std::string explanation = explainAuthError(reply->Error, reply->Description);
            if (!recordFailure(explanation, started) && round < 3) continue;
            Error out = errSignedOut();
            return fail(Error::wrapping(out.text() + ": " + explanation, out));
        }
        // A refusal without a description still names the platform's error word.
        std::string reason = firstLine(reply->Description);
        if (reason.empty()) reason = "sign-in server error: " + reply->Error;
        return fail(reason);
    }
}

Error refreshNow() {
    dropToken();
    auto t = token();
    if (!t) return t.error();
    return Error();
}

Result<tokenResp> postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form) {
    // An empty client ID would only earn a confusing reply from Microsoft.
    for (const auto& [key, value] : form) {
        if (key == "client_id" && value.empty()) return fail(noAppIDError);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = encodeForm(form);
    auto response = httpClient(request);
    OPENSSL_cleanse(request.body.data(), request.body.size());
    if (!response) return fail(response.error());

    auto doc = json::parse(response->body);
    OPENSSL_cleanse(response->body.data(), response->body.size());
    if (!doc || !doc->is_object()) return fail(format("sign-in server replied %s", response->statusLine().c_str()));
    tokenResp out;
    out.AccessToken = json::readText(*doc, "access_token");
    out.RefreshToken = json::readText(*doc, "refresh_token");
    // Access tokens live an hour or so. Held to a day, a reply's figure cannot push the
    // expiry past what the clock can count.
    out.ExpiresIn = std::clamp<int64_t>(json::readInteger(*doc, "expires_in"), 0, 24 * 3600);
    out.Scope = json::readText(*doc, "scope");
    out.Error = json::readText(*doc, "error");
    out.Description = json::readText(*doc, "error_description");
    // Neither a token nor a refusal: taken as a success, it would sign in with nothing.
    if (out.AccessToken.empty() && out.Error.empty()) {
        return fail(format("sign-in server replied %s without a token", response->statusLine().c_str()));
    }
    return out;
}

bool needsNewSignIn(const std::string& error, const std::string& description) {
    if (error == "invalid_grant" || error == "interaction_required") return true;
    for (const char* code : {"AADSTS530035", "AADSTS530036", "AADSTS53003", "AADSTS50076", "AADSTS50079",
                             "AADSTS65001"}) {
        if (description.find(code) != std::string::npos) return true;
    }
    return false;
}

namespace {

// `permission` in lower case.
bool grants(const std::string& scope, const std::string& permission) {
    std::istringstream in(scope);
    std::string item;
    while (in >> item) {
        std::string lower = toLower(item);
        if (lower == permission || endsWith(lower, "/" + permission)) return true;
    }
    return false;
}

}  // namespace

bool hasReadWrite(const std::string& scope) { return grants(scope, "mail.readwrite"); }

bool hasSendShared(const std::string& scope) { return grants(scope, "mail.send.shared"); }

}  // namespace ferrovane::graph
