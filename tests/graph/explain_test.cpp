// Sign-in failures explained for people: one case per rule, and the cases where the order
// of the rules decides.

#include "graph/explain.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "graph/endpoints.h"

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
std::string rule7(const std::string& code) {
    return "Microsoft didn't accept Ferrovane's sign-in settings (" + code + "). Please email " +
           std::string(build::supportEmail) + ".";
}
const std::string rule8 = "The sign-in code was not accepted. Click Sign in with Microsoft again.";

class ExplainTest : public ::testing::Test {
protected:
    void SetUp() override {
        setEndpointsForTest("https://login.microsoftonline.com", "https://graph.microsoft.com");
        setAppIDForTest("00000000-test-app");
    }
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
