#pragma once
// Where the Microsoft identity platform and Graph are, and what we ask of them: which app
// signs in, in which tenant, with which permissions. The hosts are fixed at build time; tests
// may point them at a local fake.

#include <string>

#include "store/config.h"

namespace ferrovane::graph {

// The application (client) ID in use: the settings' AppID when set, else the build's (empty
// when the build has none). Nothing else reads either source.
std::string appID(const store::Config& config);
std::string appID();  // of the settings as they are now
// Why a sign-in can't start without an app ID, and why one ended when the app changed.
inline constexpr const char* noAppIDError =
    "Ferrovane has no Microsoft app registration yet. Enter your organization's application (client) ID and "
    "directory (tenant) ID under step 1 of the setup page, then sign in.";
inline constexpr const char* appChangedDuringSignIn =
    "The Microsoft app registration was changed, so this sign-in no longer works. Start it again.";
// Where that ID comes from: "own" (the organization's registration, in the settings),
// "build" or "none".
std::string appSource(const store::Config& config);
// The app in use for people: "the organization's own app registration <ID> in the tenant
// <tenant>", "the app registration built into this copy of Ferrovane", or "no app registration".
std::string describeApp(const store::Config& config);

// The tenant segment of every identity-platform path: the settings' Tenant, else
// "organizations".
std::string tenantSegment(const store::Config& config);

// The app and tenant a sign-in goes through, taken when it starts and carried to its end: its
// tokens are kept only while these are still the ones in use.
struct SignInApp {
    std::string clientID;  // appID
    std::string tenant;    // tenantSegment
    friend bool operator==(const SignInApp&, const SignInApp&) = default;
};
SignInApp signInApp(const store::Config& config);

// "https://login.microsoftonline.com/<tenant>/oauth2/v2.0" (or the test host's).
std::string authBase(const SignInApp& app);
std::string authBase(const store::Config& config);
std::string authBase();
// "https://graph.microsoft.com/v1.0" (or the test host's).
std::string graphBase();
// The identity platform's scheme and host.
std::string loginHost();
// loginHost() + "/<tenant>/adminconsent?client_id=" + the query-escaped app ID.
std::string adminConsentURL(const store::Config& config);
std::string adminConsentURL();

// "offline_access https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read"
std::string scopeBasic();
// scopeBasic plus ".../Mail.ReadWrite" last.
std::string scopeLarge();
// The permissions asked for, computed from the settings here and nowhere else. A sign-in asks
// for what the settings need (Mail.ReadWrite with scans over 3 MB allowed); a refresh asks
// for what the last sign-in was granted, since Microsoft refuses a refresh that asks for more.
enum class ScopeUse { signIn, refresh };
std::string scopeFor(const store::Config& config, ScopeUse use);
// What scopeFor adds while scans go out as another mailbox (SendAs): " .../Mail.Send.Shared",
// or nothing.
std::string sendSharedScope(const store::Config& config, ScopeUse use);

// Test seams: empty texts restore the build's values. setAppIDForTest stands in for the
// build's app ID; the settings' AppID still comes first.
void setEndpointsForTest(const std::string& loginHost, const std::string& graphHost);
void setAppIDForTest(const std::string& appID);
// Makes the build's app ID empty whatever the build says, to try the "no app ID" paths.
void setNoAppIDForTest();

}  // namespace ferrovane::graph
