#pragma once
// A signed-in mailbox saved the way a sign-in saves it: the refresh token protected with
// the key of the data folder in use, so a service started on that folder reads it back.

#include <string>

#include "common/error.h"
#include "graph/tokens.h"
#include "store/config.h"

namespace ferrovane::testing {

// `large`: also granted and allowed what scans over 3 MB need (Mail.ReadWrite).
inline Error plantSignIn(const std::string& mailbox, bool large = false) {
    graph::tokenResp reply;
    reply.AccessToken = "planted-access";
    reply.RefreshToken = "planted-refresh";
    reply.ExpiresIn = 3600;
    reply.Scope = "https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read";
    if (large) reply.Scope += " https://graph.microsoft.com/Mail.ReadWrite";
    if (Error e = graph::saveTokens(reply)) return e;
    store::updateConfig([&](store::Config& c) {
        c.Account = mailbox;
        if (large) c.AllowLarge = c.LargeGranted = true;
    });
    return Error();
}

}  // namespace ferrovane::testing
