// Sending a scan through sendMail, checked on the MIME message the fake Microsoft receives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/call.h"
#include "graph/send.h"
#include "send_fixture.h"

namespace ferrovane::sendtest {
namespace {

using graph::mime::Address;
using graph::mime::AddressList;
using testing::MsReply;
using testing::MsRoute;

class SendMIMETest : public SendTest {
protected:
    // Sends and returns the MIME text the fake got.
    std::string sent(const std::string& message, const std::vector<std::string>& rcpts) {
        Error err = graph::send(message, rcpts);
        EXPECT_FALSE(err) << err.text();
        auto all = ms.sentMime();
        if (all.empty()) {
            ADD_FAILURE() << "nothing reached sendMail";
            return {};
        }
        return all.back();
    }
};

TEST_F(SendMIMETest, FromBecomesTheMailboxKeepingTheCopiersName) {
    struct Case {
        const char* from;  // nullptr: no From field at all
        const char* want;
    };
    const Case cases[] = {
        {"From: \"Sharp MX-3071\" <scan@copier.local>", "Sharp MX-3071 <scanner@contoso.example>"},
        {"From: =?utf-8?q?Kopierer_M=C3=BCller?= <scan@copier.local>",
         "Kopierer M\xc3\xbcller <scanner@contoso.example>"},
        {"From: scan@copier.local", "Scanner <scanner@contoso.example>"},
        {"From: <<<not an address", "Scanner <scanner@contoso.example>"},
        {nullptr, "Scanner <scanner@contoso.example>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from ? c.from : "(none)");
        std::vector<std::string> header = {"To: a@x.example", "Subject: Scan"};
        if (c.from) header.insert(header.begin(), c.from);
        std::string message = scan(header);
        std::string mime = sent(message, {"a@x.example"});
        EXPECT_EQ(fieldsNamed(mime, "From"), std::vector<std::string>{c.want}) << mime;
    }
}

TEST_F(SendMIMETest, SenderAndReturnPathAreRemoved) {
    std::string message = scan({"Return-Path: <bounce@copier.local>", "From: scan@copier.local",
                                "Sender: scan@copier.local", "To: a@x.example", "sender: other@copier.local",
                                "Subject: Scan"});
    std::string mime = sent(message, {"a@x.example"});
    EXPECT_TRUE(fieldsNamed(mime, "Sender").empty()) << mime;
    EXPECT_TRUE(fieldsNamed(mime, "Return-Path").empty()) << mime;
    EXPECT_EQ(fieldsNamed(mime, "Subject"), std::vector<std::string>{"Scan"});
}

// Once Sender and Return-Path are gone, a field with a name no mail system reads could be
// the first line of what is posted, and then Microsoft would get no message at all. Blanks
// before the colon are old style, not broken.
TEST_F(SendMIMETest, FieldsWithBrokenNamesAreLeftOut) {
    std::string message = scan({"Sender: scan@copier.local", "Return-Pa\x8fh: <scan@copier.local>",
                                "From\t\t: Scanner <scan@copier.local>", "Subject : Scan", "To: a@x.example"});
    std::string mime = sent(message, {"a@x.example"});
    EXPECT_EQ(mime.find("Return-Pa"), std::string::npos) << mime;
    auto again = graph::mime::parse(mime);
    ASSERT_TRUE(again) << again.error().text() << "\n" << mime;
    EXPECT_EQ(again->header().get("Subject"), "Scan");
    EXPECT_EQ(again->header().get("From"), "Scanner <scanner@contoso.example>");
    EXPECT_EQ(again->body(), "Scan attached.\r\n");
}

// A copier that runs its header straight into the text: every word of the text reaches
// Microsoft, after the fields.
TEST_F(SendMIMETest, TextRightAfterTheHeaderIsKept) {
    std::string message = crlf({"From: scan@copier.local", "To: a@x.example", "Subject: Scan",
                                "Please find the scan attached.", "Regards: the copier", ""});
    std::string mime = sent(message, {"a@x.example"});
    auto again = graph::mime::parse(mime);
    ASSERT_TRUE(again) << again.error().text() << "\n" << mime;
    EXPECT_EQ(again->header().get("Subject"), "Scan");
    EXPECT_EQ(again->body(), crlf({"Please find the scan attached.", "Regards: the copier", ""})) << mime;
}

TEST_F(SendMIMETest, RecipientHeadersFollowTheEnvelope) {
    struct Case {
        const char* name;
        std::vector<std::string> header;
        std::vector<std::string> rcpts;
        std::vector<std::string> to, cc, bcc;  // decoded field values; empty: no such field
    };
    const Case cases[] = {
        {"header names A, envelope A and B: B goes to Bcc",
         {"To: Alice <a@x.example>"},
         {"a@x.example", "b@x.example"},
         {"Alice <a@x.example>"}, {}, {"b@x.example"}},
        {"header names none: all go to To, no Bcc",
         {"To: someone@else.example"},
         {"a@x.example", "b@x.example"},
         {"a@x.example, b@x.example"}, {}, {}},
        {"no To at all",
         {"Subject: s"},
         {"a@x.example"},
         {"a@x.example"}, {}, {}},
        {"an address outside the envelope is dropped",
         {"To: Alice <a@x.example>, Mallory <m@evil.example>"},
         {"a@x.example"},
         {"Alice <a@x.example>"}, {}, {}},
        {"Cc kept where the envelope names it",
         {"To: a@x.example", "Cc: Carol <c@x.example>, d@x.example"},
         {"a@x.example", "c@x.example"},
         {"a@x.example"}, {"Carol <c@x.example>"}, {}},
        {"the same recipient twice in different case is sent once, first spelling",
         {"Subject: s"},
         {"Bob@X.example", "bob@x.EXAMPLE", "c@x.example"},
         {"Bob@X.example, c@x.example"}, {}, {}},
        {"a second To field is not kept beside a matching first one",
         {"To: a@x.example", "To: m@evil.example"},
         {"a@x.example"},
         {"a@x.example"}, {}, {}},
        {"To names nobody of the envelope but Cc does: the rest go to Bcc, not into the visible To",
         {"To: someone@else.example", "Cc: Carol <c@x.example>"},
         {"a@x.example", "c@x.example"},
         {}, {"Carol <c@x.example>"}, {"a@x.example"}},
        {"a copier's own Bcc is not kept",
         {"To: a@x.example", "Bcc: spy@evil.example"},
         {"a@x.example"},
         {"a@x.example"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> header = {"From: scan@copier.local"};
        header.insert(header.end(), c.header.begin(), c.header.end());
        std::string message = scan(header);
        std::string mime = sent(message, c.rcpts);
        EXPECT_EQ(fieldsNamed(mime, "To"), c.to) << mime;
        EXPECT_EQ(fieldsNamed(mime, "Cc"), c.cc) << mime;
        EXPECT_EQ(fieldsNamed(mime, "Bcc"), c.bcc) << mime;
    }
}

TEST_F(SendMIMETest, MatchingToAndCcStayByteForByte) {
    // Different case, different names, odd folding and an 8-bit name: the same addresses, so
    // the copier's bytes stay.
    const std::string to = "To: =?iso-8859-1?q?J=FCrgen?= <JUERGEN@x.example>,\r\n\t\"Doe, Jane\"  <jane@X.example>\r\n";
    const std::string cc = "Cc: Caf\xe9 <cafe@x.example>\r\n";
    std::string message = "From: scan@copier.local\r\n" + to + cc + "Subject: s\r\n\r\nbody\r\n";
    std::string mime = sent(message, {"juergen@x.example", "jane@x.example", "CAFE@x.example"});
    EXPECT_NE(headerOf(mime).find(to), std::string::npos) << mime;
    EXPECT_NE(headerOf(mime).find(cc), std::string::npos) << mime;
    EXPECT_TRUE(fieldsNamed(mime, "Bcc").empty());
}

TEST_F(SendMIMETest, BodiesArriveExactlyAsTheCopierSentThem) {
    std::string pdf = pattern(20000);
    std::string multipart = crlf({"From: \"Scanner\" <scan@copier.local>", "To: a@x.example", "Subject: Scan",
                                  "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"==b==\"", "",
                                  "This is a multi-part message in MIME format.", "--==b==",
                                  "Content-Type: text/plain; charset=shift_jis", "Content-Transfer-Encoding: 8bit", "",
                                  "\x83\x58\x83\x4c\x83\x83\x83\x93", "--==b==",
                                  "Content-Type: application/pdf; name=\"scan.pdf\"",
                                  "Content-Transfer-Encoding: base64", ""}) +
                            base64Lines(pdf) + "--==b==--\r\n";
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"multipart", multipart},
        {"single part ISO-8859-1, 8bit",
         scan({"From: scan@copier.local", "To: a@x.example", "MIME-Version: 1.0",
               "Content-Type: text/plain; charset=ISO-8859-1", "Content-Transfer-Encoding: 8bit"},
              "Gr\xfc\xdf" "e aus dem B\xfcro\r\n")},
        {"single part windows-1252, quoted-printable",
         scan({"From: scan@copier.local", "To: a@x.example", "MIME-Version: 1.0",
               "Content-Type: text/plain; charset=windows-1252", "Content-Transfer-Encoding: quoted-printable"},
              "Preis: 5 =80=0D\r\nSoft line=\r\nbreak\r\n")},
        {"single part in a character set nobody knows",
         scan({"From: scan@copier.local", "To: a@x.example", "MIME-Version: 1.0",
               "Content-Type: text/plain; charset=x-martian"},
              "\xff\xfe odd bytes\r\n")},
        {"multipart whose boundary never appears (passed through for Microsoft to judge)",
         scan({"From: scan@copier.local", "To: a@x.example", "MIME-Version: 1.0",
               "Content-Type: multipart/mixed; boundary=missing"},
              "--other\r\nContent-Type: text/plain\r\n\r\nhello\r\n--other--\r\n")},
        {"bad base64 (passed through for Microsoft to judge)",
         scan({"From: scan@copier.local", "To: a@x.example", "MIME-Version: 1.0",
               "Content-Type: application/pdf", "Content-Transfer-Encoding: base64"},
              "JVBERi0x!!!not base64***\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string mime = sent(c.message, {"a@x.example"});
        EXPECT_EQ(bodyOf(mime), bodyOf(c.message));
        EXPECT_EQ(fieldsNamed(mime, "Content-Type"), fieldsNamed(c.message, "Content-Type"));
        EXPECT_EQ(fieldsNamed(mime, "Content-Transfer-Encoding"), fieldsNamed(c.message, "Content-Transfer-Encoding"));
    }
}

TEST_F(SendMIMETest, MimeVersionIsAddedWhenMissing) {
    std::string message = scan({"From: scan@copier.local", "To: a@x.example"});
    std::string mime = sent(message, {"a@x.example"});
    EXPECT_EQ(fieldsNamed(mime, "MIME-Version"), std::vector<std::string>{"1.0"});
}

TEST_F(SendMIMETest, PostsBase64AsTextPlainWithTheAccessToken) {
    std::string message = scan({"From: scan@copier.local", "To: a@x.example"});
    ASSERT_FALSE(graph::send(message, {"a@x.example"}));
    auto reqs = ms.requests(MsRoute::sendMail);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Content-Type").rfind("text/plain", 0), 0u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer access-send-1");
    EXPECT_EQ(reqs[0].body.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(reqs[0].body.size() % 4, 0u);
}

// ---- sizes and sign-in ----

std::string sized(size_t total) {
    std::string head = crlf({"From: scan@copier.local", "To: a@x.example", "Subject: big", ""});
    return head + std::string(total - head.size(), 'x');
}

TEST_F(SendTest, TheLargeThresholdIs2900000Bytes) {
    std::string atLimit = sized(2900000);
    ASSERT_FALSE(graph::send(atLimit, {"a@x.example"}));
    EXPECT_EQ(ms.count(MsRoute::sendMail), 1u);

    std::string over = sized(2900001);
    Error err = graph::send(over, {"a@x.example"});
    EXPECT_TRUE(err.is(ErrorKind::tooBig)) << err.text();
    EXPECT_EQ(ms.count(MsRoute::sendMail), 1u);
    EXPECT_EQ(ms.count(MsRoute::createDraft), 0u);

    allowLarge();
    err = graph::send(over, {"a@x.example"});
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(ms.count(MsRoute::sendMail), 1u);
    EXPECT_EQ(ms.count(MsRoute::createDraft), 1u);
    EXPECT_EQ(ms.count(MsRoute::sendDraft), 1u);
}

TEST_F(SendTest, TooBigSaysWhatToDo) {
    std::string message = sized(3400000);
    allowLarge(false, true);
    Error off = graph::send(message, {"a@x.example"});
    EXPECT_TRUE(off.is(ErrorKind::tooBig));
    EXPECT_TRUE(graph::permanent(off));
    EXPECT_EQ(off.text(),
              "scan is 3.4 MB; Microsoft only allows ~3 MB with Mail.Send. Set the copier to split emails at 3 MB, "
              "or turn on 'Allow scans over 3 MB'");

    allowLarge(true, false);
    Error notGranted = graph::send(message, {"a@x.example"});
    EXPECT_TRUE(notGranted.is(ErrorKind::tooBig));
    EXPECT_EQ(notGranted.text(),
              "scan is 3.4 MB; Microsoft only allows ~3 MB with Mail.Send. 'Allow scans over 3 MB' is on, but the "
              "extra Microsoft permission hasn't been granted yet: sign in again from the setup page, or set the "
              "copier to split emails at 3 MB");
    EXPECT_EQ(ms.requests().size(), 0u);

    EXPECT_EQ(graph::tooBigError(2950000, false).text().substr(0, 15), "scan is 3.0 MB;");
    EXPECT_EQ(graph::tooBigError(12345678, false).text().substr(0, 16), "scan is 12.3 MB;");
}

TEST_F(SendTest, WithoutAMailboxItIsBareSignedOutBeforeTheSize) {
    store::updateConfig([](store::Config& c) { c.Account.clear(); });
    for (size_t size : {size_t(1000), size_t(5000000)}) {
        std::string message = sized(size);
        Error err = graph::send(message, {"a@x.example"});
        EXPECT_TRUE(err.is(ErrorKind::signedOut));
        EXPECT_EQ(err.text(), "signed out");
        EXPECT_EQ(err.cause(), nullptr);
        EXPECT_FALSE(err.is(ErrorKind::tooBig));
    }
    EXPECT_EQ(ms.requests().size(), 0u);
}

TEST_F(SendTest, UnreadableMessagesFailForGoodWithAReason) {
    std::string bigHeader = "Subject: x\r\nX-Filler: " + std::string(2 * 1024 * 1024, 'h') + "\r\n\r\nbody\r\n";
    struct Case {
        const char* name;
        std::string message;
        const char* text;
    };
    const Case cases[] = {
        {"no header block", "\r\njust a body\r\n", "the copier sent a message Ferrovane can't read: it has no header"},
        {"not a message", "%PDF-1.4 binary junk\r\n\r\n", "the copier sent a message Ferrovane can't read: it doesn't "
                                                          "start with a header field"},
        {"2 MiB header", bigHeader,
         "the copier sent a message Ferrovane can't read: its header is longer than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error err = graph::send(c.message, {"a@x.example"});
        EXPECT_TRUE(err.is(ErrorKind::unreadable));
        EXPECT_TRUE(graph::permanent(err));
        EXPECT_EQ(err.text(), c.text);
    }
    EXPECT_EQ(ms.count(MsRoute::sendMail), 0u);
}

TEST_F(SendTest, ARecipientNoHeaderCanHoldFailsForGoodInsteadOfGoingToSomeoneElse) {
    Error err = graph::send(scan({"From: scan@copier.local", "Subject: Scan"}), {"office@example.cer@example.com"});
    EXPECT_TRUE(err.is(ErrorKind::unreadable));
    EXPECT_TRUE(graph::permanent(err));
    EXPECT_EQ(err.text(), "the copier addressed the scan to \"office@example.cer@example.com\", which isn't an email "
                          "address Microsoft 365 can deliver to; correct the address on the copier");
    EXPECT_EQ(ms.count(MsRoute::sendMail), 0u);
}

TEST_F(SendTest, GraphRepliesOfAnyShapeAreHandled) {
    std::string message = scan({"From: scan@copier.local", "To: a@x.example"});
    struct Case {
        const char* name;
        MsReply reply;
        bool ok;
        int status;  // of the graphError when not ok
        const char* text;
    };
    const Case cases[] = {
        {"202 empty", MsReply::text(202, "", ""), true, 0, ""},
        {"202 not JSON", MsReply::text(202, "<html>ok</html>", "text/html"), true, 0, ""},
        {"202 with 10 MB", MsReply::text(202, std::string(10 * 1000 * 1000, 'z')), true, 0, ""},
        {"502 not JSON", MsReply::text(502, "<html>Bad Gateway</html>", "text/html"), false, 502,
         "Microsoft 365 said 502: "},
        {"400 with a two-line message", MsReply::graphError(400, "ErrorMimeContentInvalid", "Bad MIME.\nDetails"),
         false, 400, "Microsoft 365 said 400: Bad MIME."},
        {"500 with 10 MB", MsReply::text(500, std::string(10 * 1000 * 1000, '{')), false, 500,
         "Microsoft 365 said 500: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ms.replyOnce(MsRoute::sendMail, c.reply);
        Error err = graph::send(message, {"a@x.example"});
        if (c.ok) {
            EXPECT_FALSE(err) << err.text();
            continue;
        }
        const Error* g = err.find(ErrorKind::graph);
        ASSERT_NE(g, nullptr) << err.text();
        EXPECT_EQ(g->code(), c.status);
        EXPECT_EQ(err.text(), c.text);
    }
}

TEST_F(SendTest, SendScanUsesTheTestReplacementUntilRestored) {
    std::string seen;
    graph::setSendForTest([&](const std::string& message, const std::vector<std::string>&) {
        seen = message;
        return Error("replaced");
    });
    EXPECT_EQ(graph::sendScan("X: y\r\n\r\n", {"a@x.example"}).text(), "replaced");
    EXPECT_EQ(seen, "X: y\r\n\r\n");
    graph::setSendForTest(nullptr);
    std::string message = scan({"From: scan@copier.local", "To: a@x.example"});
    EXPECT_FALSE(graph::sendScan(message, {"a@x.example"}));
    EXPECT_EQ(ms.count(MsRoute::sendMail), 1u);
}

// ---- recipients on their own ----

graph::mime::Header header(const std::string& block) {
    auto h = graph::mime::Header::parse(block);
    return h ? std::move(*h) : graph::mime::Header();
}

TEST(EnvelopeRecipients, PlacesEachRecipientOnce) {
    auto h = header(crlf({"To: A <a@x.example>, Out <out@x.example>, a@X.example", "Cc: B <B@x.example>",
                          "Bcc: c@x.example"}));
    graph::Recipients r = graph::envelopeRecipients(h, {"a@x.example", "b@x.example", "C@x.example", "c@x.example", ""});
    EXPECT_EQ(r.to, (AddressList{{"A", "a@x.example"}}));
    EXPECT_EQ(r.cc, (AddressList{{"B", "B@x.example"}}));
    EXPECT_EQ(r.bcc, (AddressList{{"", "C@x.example"}}));  // a header Bcc counts for nothing

    graph::Recipients none = graph::envelopeRecipients(header("To: broken <<<\r\n"), {"a@x.example"});
    EXPECT_EQ(none.to, (AddressList{{"", "a@x.example"}}));
    EXPECT_TRUE(none.cc.empty());
    EXPECT_TRUE(none.bcc.empty());
}

TEST(SameAddresses, ComparesAddressesWithCaseFoldingOnly) {
    AddressList a = {{"Anna", "anna@x.example"}, {"", "STRASSE@x.example"}};
    EXPECT_TRUE(graph::sameAddresses(a, {{"", "ANNA@X.EXAMPLE"}, {"Other", "strasse@x.example"}}));
    EXPECT_TRUE(graph::sameAddresses({{"", "\xc3\x84rger@x.example"}}, {{"", "\xc3\xa4RGER@x.example"}}));
    // Folding, not lower-casing: the sharp s folds to "ss", and lower-case it stays itself.
    EXPECT_TRUE(graph::sameAddresses({{"", "stra\xc3\x9f" "e@x.example"}}, {{"", "STRASSE@x.example"}}));
    EXPECT_FALSE(graph::sameAddresses(a, {{"", "strasse@x.example"}, {"", "anna@x.example"}}));  // order counts
    EXPECT_FALSE(graph::sameAddresses(a, {{"", "anna@x.example"}}));
    EXPECT_TRUE(graph::sameAddresses({}, {}));
    EXPECT_FALSE(graph::sameAddresses({{"", "bad\xff@x.example"}}, {{"", "bad@x.example"}}));
}

}  // namespace
}  // namespace ferrovane::sendtest
