#pragma once
// The Microsoft 365 sign-in: the access token in memory, the refresh token in the settings
// (protected), and the refresh grant that renews them.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "graph/endpoints.h"

namespace ferrovane::graph {

// The token reply of the identity platform.
struct tokenResp {
    std::string AccessToken;
    std::string RefreshToken;
    int64_t ExpiresIn = 0;
    std::string Scope;
    std::string Error;
    std::string Description;
};

// "signed out": no usable stored sign-in. Wrapped as "signed out: <explanation>" when the
// identity platform demands a new sign-in. Test with err.is(ErrorKind::signedOut).
Error errSignedOut();

// The access token of the way in that is in use: the delegated sign-in's, or with
// certificate mode the app's (appToken).
Result<std::string> token();
Error saveTokens(const tokenResp& reply);
// The same for a sign-in that started with `startedWith`: when the app or tenant in use
// changed since, nothing is stored and the error says to sign in again.
Error saveTokens(const tokenResp& reply, const SignInApp& startedWith);
void signOut();
// Uses the app registration `appID` in `tenant` from now on (both as cleanAppID and
// cleanTenant give them; empty means the build's app and the default tenant). A refresh token
// belongs to the app that issued it, so when either changes the sign-in is cleared in the same
// settings edit (Account, RefreshToken, SignInError, LargeGranted, SendAsGranted and the access
// token), and one log line says so and what to do next; the queue waits for the next sign-in.
// Returns whether anything changed. Unattended sending goes on through another app
// registration of the organization's own (its certificate must be uploaded there too); without
// one it ends.
bool changeApp(const std::string& appID, const std::string& tenant);
// Changes the way in, in one settings edit: the delegated sign-in (RefreshToken, SignInError,
// LargeGranted) and a refusal to send are cleared and both ways' access tokens dropped, then
// `edit` sets the new way's fields (Mode, Mailbox, Account). A refresh under way stores nothing.
void replaceSignIn(const std::function<void(store::Config&)>& edit);
Error refreshNow();
void dropToken();
Result<tokenResp> postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form);
bool needsNewSignIn(const std::string& error, const std::string& description);
bool hasReadWrite(const std::string& scope);
// True when a granted scope list holds Mail.Send.Shared (sending as another mailbox).
bool hasSendShared(const std::string& scope);
void signInFailed(const std::string& message);

}  // namespace ferrovane::graph
