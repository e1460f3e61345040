// Scans sent as the office's shared mailbox, against the fake Microsoft over HTTP: where they
// are posted, what From says, the way a large scan takes, and Graph's refusals in plain words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/call.h"
#include "graph/mailbox.h"
#include "graph/send.h"
#include "graph/send_as.h"
#include "send_fixture.h"

namespace ferrovane::sendtest {
namespace {

using testing::MsReply;
using testing::MsRoute;

const std::string shared = "reception@contoso.example";
const std::string sendShared = "https://graph.microsoft.com/Mail.Send.Shared";

class SendAsTest : public SendTest {
protected:
    void SetUp() override {
        SendTest::SetUp();
        ms.setMailboxRights(shared, {true, true});
        sendAs(shared);
    }
    // Scans go out as `address`, Mail.Send.Shared granted; the next request refreshes the
    // access token, as after the sign-in that granted it.
    void sendAs(const std::string& address, bool granted = true) {
        store::updateConfig([&](store::Config& c) {
            c.SendAs = address;
            c.SendAsGranted = granted;
        });
        graph::dropToken();
    }
};

TEST_F(SendAsTest, SendMailGoesToTheSharedMailboxAsIt) {
    std::string message = scan({"From: \"Sharp MX-3071\" <scan@copier.local>", "Sender: scan@copier.local",
                                "To: boss@contoso.example", "Subject: Scan"});
    Error err = graph::send(message, {"boss@contoso.example"});
    ASSERT_FALSE(err) << err.text();

    auto reqs = ms.requests(MsRoute::sendMail);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1.0/users/" + shared + "/sendMail");
    EXPECT_EQ(fieldsNamed(reqs[0].mime, "From"), std::vector<std::string>{"Sharp MX-3071 <" + shared + ">"});
    // Graph sets the sender from the account's rights on the mailbox: nothing claims another.
    EXPECT_TRUE(fieldsNamed(reqs[0].mime, "Sender").empty()) << reqs[0].mime;
    // The refresh before it asked for what sending as the mailbox needs.
    EXPECT_NE(ms.requests(MsRoute::token).back().form.at("scope").find(sendShared), std::string::npos);
}

// The address people typed is only ever one path segment of Graph's.
TEST(SendingFor, TheAddressIsOnePathSegment) {
    store::Config c;
    c.Account = "scanner@contoso.example";
    c.SendAs = "front#desk/../x@contoso.example";
    EXPECT_EQ(graph::sendingFor(c).sendPath, "/users/front%23desk%2F..%2Fx@contoso.example");
    c.SendAs = "Scanner@Contoso.Example";
    graph::Sending own = graph::sendingFor(c);
    EXPECT_EQ(own.sendPath, "/me") << "the signed-in mailbox itself needs no sending as";
    EXPECT_EQ(own.from, c.Account);
    EXPECT_EQ(own.draftFrom, "");
}

// Whatever the copier wrote in From, what reaches Graph has one From with the sending address
// and no Sender; recipients the header hides are delivered all the same.
TEST_F(SendAsTest, CopierHeadersThatTripOthersStillGoOutRight) {
    struct Case {
        const char* name;
        std::vector<std::string> header;
        std::vector<std::string> rcpts;
        const char* name_;  // the display name kept in From
        std::vector<std::string> to, cc, bcc;
    };
    const Case cases[] = {
        {"a display name that is an address", {"From: \"scan@copier.local\" <scan@copier.local>", "To: a@x.example"},
         {"a@x.example"}, "scan@copier.local", {"a@x.example"}, {}, {}},
        {"an @ in an unquoted name", {"From: Floor@2 <scan@copier.local>", "To: a@x.example"}, {"a@x.example"}, "",
         {"a@x.example"}, {}, {}},
        {"a folded From", {"From: \"Sharp MX-3071\r\n Floor 2\"\r\n <scan@copier.local>", "To: a@x.example"},
         {"a@x.example"}, "Sharp MX-3071 Floor 2", {"a@x.example"}, {}, {}},
        {"an encoded word with umlauts", {"From: =?iso-8859-1?q?K=F6nig_B=FCro?= <scan@copier.local>", "To: a@x.example"},
         {"a@x.example"}, "K\xc3\xb6nig B\xc3\xbcro", {"a@x.example"}, {}, {}},
        {"no From at all", {"To: a@x.example", "Subject: Scan"}, {"a@x.example"}, "Scanner", {"a@x.example"}, {}, {}},
        {"two From fields and two addresses",
         {"From: scan@copier.local, other@copier.local", "From: third@copier.local", "To: a@x.example"},
         {"a@x.example"}, "Scanner", {"a@x.example"}, {}, {}},
        {"recipients only in Bcc", {"From: scan@copier.local", "Bcc: a@x.example, b@x.example"},
         {"a@x.example", "b@x.example"}, "Scanner", {"a@x.example", "b@x.example"}, {}, {}},
        {"undisclosed-recipients", {"From: scan@copier.local", "To: undisclosed-recipients:;"}, {"a@x.example"},
         "Scanner", {"a@x.example"}, {}, {}},
        {"one shown, one hidden", {"From: scan@copier.local", "To: undisclosed-recipients:;", "Cc: b@x.example"},
         {"a@x.example", "b@x.example"}, "Scanner", {}, {"b@x.example"}, {"a@x.example"}},
    };
    for (const std::string& as : {shared, std::string(mailbox)}) {
        sendAs(as == mailbox ? "" : as);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", as " + as);
            ms.clearRequests();
            Error err = graph::send(scan(c.header), c.rcpts);
            ASSERT_FALSE(err) << err.text();
            auto reqs = ms.requests(MsRoute::sendMail);
            ASSERT_EQ(reqs.size(), 1u);
            const std::string& mime = reqs[0].mime;
            auto from = fieldsNamed(mime, "From");
            ASSERT_EQ(from.size(), 1u) << mime;
            auto parsed = graph::mime::parseAddresses(from[0]);
            ASSERT_TRUE(parsed) << from[0];
            ASSERT_EQ(parsed->size(), 1u) << from[0];
            EXPECT_EQ(parsed->front().address, as);
            // A name that holds an @ some programs read as an address; its quotes keep it a name.
            std::string name = c.name_;
            if (!name.empty()) {
                EXPECT_EQ(parsed->front().name, name);
            }
            EXPECT_TRUE(fieldsNamed(mime, "Sender").empty()) << mime;
            auto addressesOf = [&](const char* field) {
                std::vector<std::string> out;
                for (const std::string& value : fieldsNamed(mime, field)) {
                    for (const auto& a : graph::mime::parseAddresses(value).value_or(graph::mime::AddressList{}))
                        out.push_back(a.address);
                }
                return out;
            };
            EXPECT_EQ(addressesOf("To"), c.to) << mime;
            EXPECT_EQ(addressesOf("Cc"), c.cc) << mime;
            EXPECT_EQ(addressesOf("Bcc"), c.bcc) << mime;
        }
    }
}

// With a delegated sign-in Microsoft refuses an upload session on a message in another
// mailbox: the draft is made in the signed-in mailbox, names the shared one in "from", gets its
// attachment there, and goes out as the shared mailbox.
TEST_F(SendAsTest, ALargeScanIsADraftOfTheSignedInMailboxSentAsTheShared) {
    allowLarge();
    graph::dropToken();
    std::string message = multipartScan({"Content-Type: text/plain", "", "See attached."},
                                        {{pdfHeader("scan.pdf"), pattern(4000000)}});
    Error err = graph::send(message, {"a@x.example"});
    ASSERT_FALSE(err) << err.text();

    auto drafts = ms.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_TRUE(drafts[0].sent);
    EXPECT_EQ(drafts[0].message["from"]["emailAddress"]["address"], shared);
    ASSERT_EQ(drafts[0].attachments.size(), 1u);
    EXPECT_TRUE(drafts[0].attachments[0].uploaded);
    for (const auto& r : ms.requests()) {
        if (r.mailbox.empty()) continue;
        EXPECT_EQ(r.mailbox, "me") << r.method << " " << r.path << ": never the shared mailbox's own messages";
    }
    EXPECT_EQ(ms.count(MsRoute::uploadSession), 1u);
    std::string scope = ms.requests(MsRoute::token).back().form.at("scope");
    EXPECT_NE(scope.find(sendShared), std::string::npos) << scope;
    EXPECT_NE(scope.find("Mail.ReadWrite"), std::string::npos) << scope;
}

// Microsoft's refusal to send as the mailbox stops the scans the way a missing sign-in does,
// with who may not send as whom and what an admin does.
TEST_F(SendAsTest, RefusalsSayWhoMayNotSendAsWhomAndWhatAnAdminDoes) {
    const std::string denied =
        "Microsoft 365 doesn't let scanner@contoso.example send as reception@contoso.example. A Microsoft 365 admin "
        "allows it in the Exchange admin center: Recipients > Mailboxes > reception@contoso.example > Delegation, add "
        "scanner@contoso.example under Send as and under Read and manage (Full Access). It can take up to an hour to "
        "apply; the scans wait in the queue until then and go out by themselves.";
    struct Case {
        const char* name;
        testing::MsMailboxRights rights;
        bool large;
        std::string code;  // what Graph said
        std::string text;
    };
    const Case cases[] = {
        {"no Send as", {false, true}, false, "ErrorSendAsDenied", denied},
        {"Send as without Full Access", {true, false}, false, "ErrorAccessDenied", denied},
        {"a large scan without Send as", {false, false}, true, "ErrorSendAsDenied", denied},
    };
    allowLarge();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ms.setMailboxRights(shared, c.rights);
        std::string message =
            c.large ? multipartScan({}, {{pdfHeader("scan.pdf"), pattern(3000000)}}) : scan({"To: a@x.example"});
        Error err = graph::send(message, {"a@x.example"});
        EXPECT_TRUE(err.is(ErrorKind::sendDenied)) << err.text();
        EXPECT_EQ(graph::graphCode(err), c.code);
        EXPECT_EQ(err.text(), c.text);
        if (c.large) {
            ASSERT_FALSE(ms.drafts().empty());
            EXPECT_TRUE(ms.drafts().back().deleted) << "the refused draft goes";
        }
    }

    store::updateConfig([](store::Config& c) { c.SendAs = "nobody@contoso.example"; });
    Error unknown = graph::send(scan({"To: a@x.example"}), {"a@x.example"});
    EXPECT_TRUE(unknown.is(ErrorKind::sendDenied)) << unknown.text();
    EXPECT_EQ(graph::graphCode(unknown), "ErrorInvalidUser");
    EXPECT_EQ(unknown.text(),
              "Microsoft 365 has no mailbox nobody@contoso.example for scanner@contoso.example to send the scans as. "
              "Check the address under \"Send scans as\" in step 1 of the setup page at http://localhost:2526; the "
              "scans wait in the queue until then.");

    // Any other refusal is the scan's own.
    store::updateConfig([](store::Config& c) { c.SendAs = shared; });
    ms.replyOnce(MsRoute::sendMail, MsReply::graphError(400, "ErrorInvalidRecipients", "No recipients."));
    Error other = graph::send(scan({"To: a@x.example"}), {"a@x.example"});
    EXPECT_FALSE(other.is(ErrorKind::sendDenied)) << other.text();
    EXPECT_TRUE(graph::permanent(other));
}

// Without Mail.Send.Shared granted nothing is asked of Graph: scans wait, and the text says
// to sign in again.
TEST_F(SendAsTest, NotGrantedYetWaitsWithoutAskingGraph) {
    sendAs(shared, false);
    ms.clearRequests();
    Error ready = graph::readyToSend();
    Error err = graph::send(scan({"To: a@x.example"}), {"a@x.example"});
    for (const Error& e : {ready, err}) {
        EXPECT_TRUE(e.is(ErrorKind::sendDenied)) << e.text();
        EXPECT_EQ(e.text(),
                  "Scans are set to go out as reception@contoso.example, but Microsoft hasn't given Ferrovane the "
                  "permission to send as another mailbox (Mail.Send.Shared) for scanner@contoso.example yet. Sign in "
                  "again under step 1 of the setup page at http://localhost:2526 to allow it; the scans wait in the "
                  "queue until then.");
    }
    EXPECT_TRUE(ms.requests().empty());
    // Without a sign-in it is the missing sign-in that counts.
    store::updateConfig([](store::Config& c) { c.Account.clear(); });
    EXPECT_TRUE(graph::send(scan({"To: a@x.example"}), {"a@x.example"}).is(ErrorKind::signedOut));
}

TEST(ScopeFor, MailSendSharedOnlyWhileScansGoOutAsAnotherMailbox) {
    const std::string basic = graph::scopeBasic(), large = graph::scopeLarge(), more = " " + sendShared;
    struct Case {
        const char* name;
        bool allowLarge, largeGranted;
        const char* sendAs;
        bool granted;
        std::string signIn, refresh;
    };
    const Case cases[] = {
        {"neither", false, false, "", false, basic, basic},
        {"send as, not granted yet", false, false, "reception@contoso.example", false, basic + more, basic},
        {"send as, granted", false, false, "reception@contoso.example", true, basic + more, basic + more},
        {"turned off after it was granted", false, false, "", true, basic, basic},
        {"with large scans", true, true, "reception@contoso.example", true, large + more, large + more},
        {"the signed-in mailbox itself", false, false, "Scanner@contoso.example", true, basic, basic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store::Config config;
        config.Account = "scanner@contoso.example";
        config.AllowLarge = c.allowLarge;
        config.LargeGranted = c.largeGranted;
        config.SendAs = c.sendAs;
        config.SendAsGranted = c.granted;
        EXPECT_EQ(graph::scopeFor(config, graph::ScopeUse::signIn), c.signIn);
        EXPECT_EQ(graph::scopeFor(config, graph::ScopeUse::refresh), c.refresh);
    }
}

TEST(CleanSendAs, OneAddressOrNothing) {
    struct Case {
        const char* typed;
        const char* want;  // nullptr: refused
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" reception@contoso.example ", "reception@contoso.example"},
        {"Front.Desk+scans@contoso.example", "Front.Desk+scans@contoso.example"},
        {"reception", nullptr},
        {"reception@contoso", nullptr},
        {"a@contoso.example, b@contoso.example", nullptr},
        {"Reception <reception@contoso.example>", nullptr},
        {"rec eption@contoso.example", nullptr},
        {"reception@contoso.example\r\nBcc: x@evil.example", nullptr},
        {"r\xc3\xa9" "ception@contoso.example", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        auto got = graph::cleanSendAs(c.typed);
        if (c.want == nullptr) {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().text().find("isn't an email address"), std::string::npos) << got.error().text();
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(UseSendAs, AnotherAddressForgetsTheOldRefusal) {
    store::Config c;
    c.SendAs = "reception@contoso.example";
    c.SendDenied = "refused";
    graph::useSendAs(c, "RECEPTION@contoso.example");
    EXPECT_EQ(c.SendDenied, "refused") << "the same mailbox is still refused";
    graph::useSendAs(c, "scans@contoso.example");
    EXPECT_EQ(c.SendAs, "scans@contoso.example");
    EXPECT_EQ(c.SendDenied, "");
}

}  // namespace
}  // namespace ferrovane::sendtest
