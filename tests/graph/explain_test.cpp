// Sign-in failures explained for people: one case per rule, and the cases where the order
// of the rules decides.

#include "graph/explain.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "graph/endpoints.h"
#include "store/config.h"
#include "support/files.h"

namespace ferrovane::graph {
namespace {

const std::string consent = "https://login.microsoftonline.com/organizations/adminconsent?client_id=00000000-test-app";

const std::string rule1 =
    "Microsoft blocked this sign-in because your organization has Microsoft's security defaults turned on. Security "
    "defaults always block the code sign-in (\"sign in from another device\"), so use the Sign in with Microsoft "
    "button on this PC. If that is what you used, a Microsoft 365 admin can see the reason in the Entra admin center "
    "under Sign-in logs.";
const std::string rule2 =
    "This sign-in was made with a code, and your organization's policies no longer accept it. Sign in again with the "
    "Sign in with Microsoft button.";
const std::string rule3 =
    "A Conditional Access policy in your organization blocked this sign-in. A Microsoft 365 admin can see which policy "
    "in the Entra admin center (Sign-in logs, Conditional Access tab) and allow Ferrovane.";
const std::string rule4 = "Your organization needs a Microsoft 365 admin to approve Ferrovane first. Send this link to "
                          "an admin: " +
                          consent +
                          " . After they approve (Microsoft may then show a page that doesn't load; that's fine), "
                          "click Sign in with Microsoft again.";
const std::string rule5 = "The sign-in or permission request was cancelled. Click Sign in with Microsoft again and "
                          "choose Accept. If Microsoft says it needs admin approval, send a Microsoft 365 admin this "
                          "link: " +
                          consent;
const std::string rule6 =
    "Your organization only lets assigned people use Ferrovane. A Microsoft 365 admin needs to assign this mailbox to "
    "Ferrovane (Entra admin center, Enterprise apps, Ferrovane, Users and groups).";
// With the build's app: the support contact when the build names one, else the way to the
// organization's own app registration, which is set on the setup page.
std::string rule7(const std::string& code) {
    std::string text = "Microsoft didn't accept Ferrovane's sign-in settings (" + code + ").";
    if (*build::supportEmail != '\0') return text + " Please email " + std::string(build::supportEmail) + ".";
    return text + " Use your organization's own app registration instead: enter its application (client) ID and "
                  "directory (tenant) ID under step 1 of the setup page.";
}
const std::string rule8 = "The sign-in code was not accepted. Click Sign in with Microsoft again.";

class ExplainTest : public ::testing::Test {
protected:
    void SetUp() override {
        setEndpointsForTest("https://login.microsoftonline.com", "https://graph.microsoft.com");
        setAppIDForTest("00000000-test-app");
        store::resetConfigForTest();
        store::loadConfig();
    }
    void useApp(const std::string& appID, const std::string& tenant) {
        store::updateConfig([&](store::Config& c) {
            c.AppID = appID;
            c.Tenant = tenant;
        });
    }
    testing::DataFolder folder;
};

TEST_F(ExplainTest, EachRuleAndTheOrderBetweenThem) {
    struct Case {
        const char* error;
        const char* description;
        std::string want;
    };
    const Case cases[] = {
        // Rule 1, also where rule 3's shorter code is its beginning.
        {"invalid_grant", "AADSTS530035: Access has been blocked by security defaults.", rule1},
        {"", "AADSTS53003 AADSTS530035", rule1},
        // Rule 2 before rule 3 for the same reason.
        {"invalid_grant", "AADSTS530036: The device code flow is blocked.", rule2},
        {"access_denied", "AADSTS53003: Access has been blocked by Conditional Access policies.", rule3},
        // Rule 4: three codes and the error word.
        {"invalid_grant", "AADSTS65001: The user or administrator has not consented.", rule4},
        {"", "AADSTS90094: An administrator of Contoso has set a policy.", rule4},
        {"", "AADSTS90008: The user or administrator has not consented.", rule4},
        {"consent_required", "", rule4},
        // Rule 5: the code, or access_denied that is empty or mentions a cancellation.
        {"access_denied", "AADSTS65004: User declined to consent to access the app.", rule5},
        {"access_denied", "", rule5},
        {"access_denied", "The user has CANCELLED the flow.", rule5},
        {"access_denied", "the resource owner denied the request", "Microsoft sign-in failed: the resource owner denied the request"},
        {"consent_required", "AADSTS65004", rule4},
        {"", "AADSTS50105: The signed in user is not assigned to a role.", rule6},
        // Rule 7 with the code, or the error word when there is none.
        {"invalid_client", "AADSTS700016: Application with identifier 'x' was not found.", rule7("AADSTS700016")},
        {"invalid_request", "AADSTS50011: The redirect URI does not match.", rule7("AADSTS50011")},
        {"unauthorized_client", "The client is not authorized.", rule7("unauthorized_client")},
        {"unauthorized_client", "", rule7("unauthorized_client")},
        // Rule 8 only without a description.
        {"invalid_grant", "", rule8},
        {"invalid_grant", "AADSTS70000: The provided value for 'code' is not valid.\r\nTrace ID: 1",
         "Microsoft sign-in failed: AADSTS70000: The provided value for 'code' is not valid."},
        // Rules 9 and 10.
        {"expired_token", "AADSTS70020: The provided value is expired.\nTrace ID: 2",
         "Microsoft sign-in failed: AADSTS70020: The provided value is expired."},
        {"server_error", "\r\nonly a second line", "Microsoft sign-in failed: server_error"},
        {"temporarily_unavailable", "", "Microsoft sign-in failed: temporarily_unavailable"},
        {"server_error\nForged: line", "", "Microsoft sign-in failed: server_error"},
        {"", "", "Microsoft sign-in failed: "},
        // Letter case counts for the codes.
        {"", "aadsts50105: lower case", "Microsoft sign-in failed: aadsts50105: lower case"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(explainAuthError(c.error, c.description), c.want) << c.error << " / " << c.description;
    }
}

TEST_F(ExplainTest, TheConsentLinkEscapesTheAppID) {
    setAppIDForTest("a b&c");
    EXPECT_NE(explainAuthError("consent_required", "").find("client_id=a%20b%26c . After"), std::string::npos);
}

// With the organization's own app registration, the refusals that come from the registration
// say what to fix in it instead of naming a support contact; every other rule stays as it is.
TEST_F(ExplainTest, OwnRegistrationRefusalsSayWhatToFix) {
    const std::string app = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
    const std::string redirect =
        "the platform \"Mobile and desktop applications\" with the redirect URI http://localhost:2526/auth/callback";
    const std::string consentHere =
        "https://login.microsoftonline.com/contoso.onmicrosoft.com/adminconsent?client_id=" + app;
    struct Case {
        const char* name;
        std::string tenant;
        const char* error;
        const char* description;
        std::string want;
    };
    const Case cases[] = {
        {"redirect URI missing", "contoso.onmicrosoft.com", "invalid_request",
         "AADSTS50011: The redirect URI 'http://localhost:2526/auth/callback' specified in the request does not match.",
         "Microsoft didn't accept the redirect URI of Ferrovane's app registration (AADSTS50011). In the Entra admin "
         "center, open App registrations, the registration, then Authentication, add " +
             redirect + ", save, and sign in again."},
        {"no such app in the tenant", "contoso.onmicrosoft.com", "unauthorized_client",
         "AADSTS700016: Application with identifier '0b1c' was not found in the directory 'Contoso'.",
         "Microsoft found no app registration with the application (client) ID " + app +
             " in the tenant contoso.onmicrosoft.com (AADSTS700016). Check both IDs under step 1 of the setup page "
             "against the registration's Overview page in the Entra admin center."},
        {"public client flows off", "contoso.onmicrosoft.com", "invalid_client",
         "AADSTS7000218: The request body must contain the following parameter: 'client_assertion' or "
         "'client_secret'.",
         "Ferrovane's app registration doesn't allow public client flows (AADSTS7000218). In the Entra admin center, "
         "open App registrations, the registration, then Authentication, set \"Allow public client flows\" to Yes, "
         "save, and sign in again."},
        {"single-tenant app at organizations", "", "invalid_request",
         "AADSTS50194: Application '0b1c'(Ferrovane) is not configured as a multi-tenant application.",
         "Ferrovane's app registration belongs to one organization, so Microsoft needs its directory (tenant) ID "
         "(AADSTS50194). Enter the directory (tenant) ID from the registration's Overview page under step 1 of the "
         "setup page, then sign in again."},
        {"no such tenant", "contoso.onmicrosoft.com", "invalid_request",
         "AADSTS90002: Tenant 'contoso.onmicrosoft.com' not found.",
         "Microsoft doesn't know the tenant contoso.onmicrosoft.com (AADSTS90002). Under step 1 of the setup page, "
         "enter the directory (tenant) ID from the app registration's Overview page in the Entra admin center, or the "
         "organization's domain such as contoso.onmicrosoft.com."},
        {"a longer code is another code", "contoso.onmicrosoft.com", "invalid_request",
         "AADSTS900023: Specified tenant identifier is neither a valid DirectoryName nor a valid external domain.",
         "Microsoft sign-in failed: AADSTS900023: Specified tenant identifier is neither a valid DirectoryName nor a "
         "valid external domain."},
        {"unauthorized_client without a code", "contoso.onmicrosoft.com", "unauthorized_client", "",
         "Microsoft didn't accept Ferrovane's sign-in settings (unauthorized_client). Check the app registration: "
         "both IDs under step 1 of the setup page, \"Allow public client flows\" set to Yes, and " +
             redirect + "."},
        {"admin consent names the tenant", "contoso.onmicrosoft.com", "consent_required", "",
         "Your organization needs a Microsoft 365 admin to approve Ferrovane first. Send this link to an admin: " +
             consentHere +
             " . After they approve (Microsoft may then show a page that doesn't load; that's fine), click Sign in "
             "with Microsoft again."},
        // Earlier rules keep their place.
        {"conditional access first", "contoso.onmicrosoft.com", "invalid_grant", "AADSTS53003 and AADSTS700016",
         rule3},
        {"other refusals as before", "contoso.onmicrosoft.com", "invalid_grant", "",
         "The sign-in code was not accepted. Click Sign in with Microsoft again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useApp(app, c.tenant);
        EXPECT_EQ(explainAuthError(c.error, c.description), c.want);
    }
}

// With the build's app, a tenant that Microsoft doesn't know is still named; the other
// registration refusals keep the rules they had.
TEST_F(ExplainTest, TheBuildsAppKeepsTheRulesItHad) {
    useApp("", "contoso.onmicrosoft.com");
    EXPECT_EQ(explainAuthError("invalid_request", "AADSTS90002: Tenant not found.").rfind(
                  "Microsoft doesn't know the tenant contoso.onmicrosoft.com (AADSTS90002).", 0),
              0u);
    EXPECT_EQ(explainAuthError("invalid_client", "AADSTS7000218: The request body must contain client_secret."),
              "Microsoft sign-in failed: AADSTS7000218: The request body must contain client_secret.");
    EXPECT_EQ(explainAuthError("unauthorized_client", "AADSTS700016: not found."), rule7("AADSTS700016"));
}

TEST(AadstsCode, FindsTheFirstCodeWithItsDigits) {
    EXPECT_EQ(aadstsCode("AADSTS700016: Application not found", "x"), "AADSTS700016");
    EXPECT_EQ(aadstsCode("Trace AADSTS50011 and AADSTS65001", "x"), "AADSTS50011");
    EXPECT_EQ(aadstsCode("ends with AADSTS", "x"), "AADSTS");
    EXPECT_EQ(aadstsCode("AADSTSabc", "x"), "AADSTS");
    EXPECT_EQ(aadstsCode("no code here", "fallback"), "fallback");
    EXPECT_EQ(aadstsCode("", ""), "");
}

}  // namespace
}  // namespace ferrovane::graph
