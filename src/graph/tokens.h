#pragma once
// The Microsoft 365 sign-in: the access token in memory, the refresh token in the settings
// (protected), and the refresh grant that renews them.

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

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

Result<std::string> token();
Error saveTokens(const tokenResp& reply);
void signOut();
Error refreshNow();
void dropToken();
Result<tokenResp> postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form);
bool needsNewSignIn(const std::string& error, const std::string& description);
bool hasReadWrite(const std::string& scope);
void signInFailed(const std::string& message);

}  // namespace ferrovane::graph
