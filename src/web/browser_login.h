#pragma once
// Signing a mailbox in with the authorization code grant and PKCE, in a browser on this PC:
// the setup page opens the authorize address, Microsoft sends the browser back to
// "/auth/callback" with a code, and the code is exchanged for tokens.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/time.h"
#include "graph/endpoints.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ferrovane::web {

struct pendingAuth {
    std::string verifier;
    std::string scope;
    Time expires;
    graph::SignInApp app;  // the code is redeemed through the same app and tenant
};

// Started sign-ins kept at most; starting one more drops the oldest.
inline constexpr size_t maxPendingAuths = 100;

// `count` random bytes in base64url without padding. Stops the process when the system's
// random source fails: nothing safe can be made without it.
std::string randToken(size_t count);
// The PKCE verifier and its S256 challenge.
std::pair<std::string, std::string> pkcePair();

// The authorize address to open in the browser.
Result<std::string> startBrowserLogin();
// The pending sign-in of that state value, removed whatever its age; none when unknown,
// empty or expired.
std::optional<pendingAuth> takeState(const std::string& state);
size_t pendingAuthCount();

// GET "/auth/callback".
void authCallback(const httplib::Request& req, httplib::Response& res);
// Records a browser sign-in's outcome ("done" or "failed") for the page.
void setLoginResult(const std::string& state, const std::string& message);
// A small page for the browser; `body` is inserted as HTML, `title` escaped.
void callbackPage(httplib::Response& res, int status, const std::string& title, const std::string& body);

}  // namespace ferrovane::web
