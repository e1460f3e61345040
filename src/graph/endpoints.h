#pragma once
// Where the Microsoft identity platform and Graph are, and what we ask of them.
// The hosts are fixed at build time; tests may point them at a local fake.

#include <string>

namespace ferrovane::graph {

// "https://login.microsoftonline.com/organizations/oauth2/v2.0" (or the test host's).
std::string authBase();
// "https://graph.microsoft.com/v1.0" (or the test host's).
std::string graphBase();
// The identity platform's scheme and host, for the admin-consent link.
std::string loginHost();
// The application (client) ID of this build; empty when the build has none.
std::string appID();

// "offline_access https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read"
std::string scopeBasic();
// scopeBasic plus ".../Mail.ReadWrite" last.
std::string scopeLarge();
// loginHost() + "/organizations/adminconsent?client_id=" + query-escaped appID().
std::string adminConsentURL();

// Test seams: empty texts restore the build's values.
void setEndpointsForTest(const std::string& loginHost, const std::string& graphHost);
void setAppIDForTest(const std::string& appID);
// Makes appID() empty whatever the build says, to try the "no app ID" paths.
void setNoAppIDForTest();

}  // namespace ferrovane::graph
