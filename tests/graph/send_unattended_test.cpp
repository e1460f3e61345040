// Scans sent unattended: as the configured mailbox through "/users/{mailbox}", small ones
// through sendMail and large ones through a draft there, with the app's token; Graph's refusals
// of the app's rights become texts that say what an admin does; a token Graph no longer takes is
// fetched again at once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/app_token.h"
#include "graph/send.h"
#include "graph/sign_in_mode.h"
#include "send_fixture.h"
#include "store/log.h"
#include "support/scans.h"
#include "support/unattended.h"

namespace ferrovane::sendtest {
namespace {

using testing::MsReply;
using testing::MsRoute;

const std::string& scanMailbox = testing::unattendedMailbox;

// GoogleTest runs SetUp before each test. The lower-case setUp is a separate step that each test
// calls itself, because the app's rights differ from test to test.
class UnattendedSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both endpoints point at the fake before anything can ask for a token. The config is
        // reset before it is loaded, so a test doesn't start with the settings of the one before.
        graph::setEndpointsForTest(ms.base(), ms.base());
        store::resetConfigForTest();
        store::resetLogForTest();
        store::loadConfig();
        // The token cache belongs to the process, not to the fixture. A token left over from an
        // earlier test would be sent to a fake that never issued it, and the token counts below
        // would be off.
        graph::dropToken();
    }
    void TearDown() override { graph::dropToken(); }
    void setUp(const testing::MsApp& app) { ASSERT_FALSE(testing::setUpUnattended(ms, app)); }

    testing::DataFolder data;
    testing::FakeMicrosoft ms;
};

// Both ways of sending run in one test so that the last check can show they share a token: the
// small scan fetches it and the large one finds it cached.
TEST_F(UnattendedSendTest, ScansGoOutAsTheMailboxSmallAndLarge) {
    setUp(testing::unattendedApp(true));
    store::updateConfig([](store::Config& c) { c.AllowLarge = true; });

    Error err = graph::send(testing::copierScan(1, 20000), {"boss@contoso.onmicrosoft.com"});
    ASSERT_FALSE(err) << err.text();
    auto sent = ms.requests(MsRoute::sendMail);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1.0/users/" + scanMailbox + "/sendMail");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + ms.issuedAppTokens().at(0));
    // The closing bracket and line break are part of the search, so the address has to end exactly
    // where the mailbox does.
    EXPECT_NE(headerOf(sent[0].mime).find("From: Copier <" + scanMailbox + ">\r\n"), std::string::npos)
        << headerOf(sent[0].mime);

    // One above largeThreshold is enough to leave sendMail and go through a draft.
    err = graph::send(testing::copierScan(2, graph::largeThreshold + 1), {"boss@contoso.onmicrosoft.com"});
    ASSERT_FALSE(err) << err.text();
    auto drafts = ms.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].mailbox, scanMailbox);
    EXPECT_TRUE(drafts[0].sent);
    // The four draft routes are checked one by one, since a single step under another mailbox
    // would not show in the draft itself. The loop would pass with no such request, which is why
    // the draft count is asserted first.
    for (const auto& r : ms.requests()) {
        if (r.route == MsRoute::createDraft || r.route == MsRoute::sendDraft || r.route == MsRoute::uploadSession ||
            r.route == MsRoute::attachment) {
            EXPECT_EQ(r.mailbox, scanMailbox) << r.method << " " << r.path;
        }
    }
    EXPECT_EQ(ms.count(MsRoute::token), 1u) << "one token for both";
}

// What Graph answers when the app may not act on the mailbox, and what people read then: each
// case with a data folder and a fake of its own.
struct RefusalCase {
    const char* name;  // the test's name
    testing::MsApp app;
    size_t size;
    // Empty where the fake's own check of the app's roles gives the refusal; set where the case
    // needs a particular answer from Graph.
    std::optional<MsReply> sendMailReply;
    ErrorKind kind;
    // The start of the expected text, not the whole of it.
    std::string says;
};

std::vector<RefusalCase> refusalCases() {
    testing::MsApp otherMailbox = testing::unattendedApp();
    // Mail.Send is given for the reception mailbox alone, so sending as scanMailbox is refused
    // although the app does hold the role somewhere.
    otherMailbox.mailboxRoles = {{"reception@contoso.onmicrosoft.com", {"Mail.Send"}}};
    testing::MsApp consented = testing::unattendedApp();
    consented.appRoles = {"Mail.Send"};
    const std::string app = testing::unattendedAppID;
    return {
        {"ScopedToAnotherMailbox", otherMailbox, 20000, std::nullopt, ErrorKind::sendDenied,
         "Microsoft 365 won't let the app registration " + app + " send as " + scanMailbox +
             ": nobody has given it that right yet. An admin assigns it the Exchange Online role \"Application "
             "Mail.Send\" scoped to that mailbox"},
        {"ConsentedButAnAccessPolicyLeavesItOut", consented, 20000,
         MsReply::graphError(403, "ErrorAccessDenied", "Access to OData is disabled."), ErrorKind::sendDenied,
         "Microsoft 365 won't let the app registration " + app + " send as " + scanMailbox +
             " although it has the Mail.Send permission: an application access policy"},
        {"NoSuchMailbox", testing::unattendedApp(), 20000,
         MsReply::graphError(404, "ErrorInvalidUser", "The requested user is invalid."), ErrorKind::sendDenied,
         "Microsoft 365 has no mailbox " + scanMailbox + ". Check the mailbox under step 1 of the setup page."},
        {"ALargeScanWithoutMailReadWrite", testing::unattendedApp(), graph::largeThreshold + 1, std::nullopt,
         ErrorKind::tooBig,
         "scan is 4.0 MB; Microsoft only allows ~3 MB with Mail.Send, and the app registration " + app +
             " hasn't been given Mail.ReadWrite for " + scanMailbox + ", which bigger scans need. An admin assigns "
             "it the Exchange Online role \"Application Mail.ReadWrite\""},
    };
}

// Takes over the fixture's SetUp and TearDown and adds the case as a parameter, so each case is a
// test with its own name and result.
class UnattendedRefusalTest : public UnattendedSendTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UnattendedRefusalTest, SaysWhatAnAdminDoes) {
    const RefusalCase& c = GetParam();
    setUp(c.app);
    store::updateConfig([](store::Config& cfg) { cfg.AllowLarge = true; });
    if (c.sendMailReply) ms.replyOnce(MsRoute::sendMail, *c.sendMailReply);
    Error err = graph::send(testing::copierScan(1, c.size), {"boss@contoso.onmicrosoft.com"});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(c.kind)) << err.text();
    // rfind with position 0 can match at the very start only, which makes this a prefix check.
    EXPECT_EQ(err.text().rfind(c.says, 0), 0u) << err.text();
    EXPECT_TRUE(ms.sentMime().empty());
}

// The name generator turns each case's name into part of the test's name, so names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(RefusalsOfTheAppsRights, UnattendedRefusalTest, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnattendedSendTest, WithMailSendConsentedButNotMailReadWriteALargeScanIsRefusedBeforeGraph) {
    testing::MsApp consented = testing::unattendedApp();
    consented.appRoles = {"Mail.Send"};
    setUp(consented);
    store::updateConfig([](store::Config& c) { c.AllowLarge = true; });
    // Fetched ahead, so the send begins with a token in the cache. The refusal then has to come
    // without a draft being tried, which the count of zero shows.
    ASSERT_TRUE(graph::token());
    Error err = graph::send(testing::copierScan(1, graph::largeThreshold + 1), {"boss@contoso.onmicrosoft.com"});
    EXPECT_TRUE(err.is(ErrorKind::tooBig)) << err.text();
    EXPECT_NE(err.text().find("hasn't been given Mail.ReadWrite"), std::string::npos) << err.text();
    EXPECT_EQ(ms.count(MsRoute::createDraft), 0u);
}

TEST_F(UnattendedSendTest, ATokenGraphNoLongerTakesIsFetchedAgainAndTheScanGoesOutOnce) {
    setUp(testing::unattendedApp());
    ASSERT_TRUE(graph::token());
    // The fake stops accepting the token while the client still has it cached. The send therefore
    // tries the old token, gets a 401, fetches the second token and sends again: two token
    // requests, two sendMail requests, one mail.
    ms.revokeAccessTokens();
    Error err = graph::send(testing::copierScan(1, 20000), {"boss@contoso.onmicrosoft.com"});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(ms.count(MsRoute::token), 2u);
    EXPECT_EQ(ms.count(MsRoute::sendMail), 2u);
    EXPECT_EQ(ms.sentMime().size(), 1u);

    // Once only: a second 401 is the send's answer.
    ms.revokeAccessTokens();
    // The first 401 uses up the one retry and brings the third token; the second 401 must come
    // back to the caller instead of starting another round.
    ms.replySequence(MsRoute::sendMail, {MsReply::graphError(401, "InvalidAuthenticationToken", "expired"),
                                         MsReply::graphError(401, "InvalidAuthenticationToken", "expired")});
    err = graph::send(testing::copierScan(2, 20000), {"boss@contoso.onmicrosoft.com"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.find(ErrorKind::graph)->code(), 401);
    EXPECT_EQ(ms.count(MsRoute::token), 3u);
}

}  // namespace
}  // namespace ferrovane::sendtest
