/*
 * Pins how the alert settings typed by a user are split, cleaned or refused. The list splitter is
 * tested directly, while the email and webhook cleaners run through tables in which each row gives
 * an input and either the cleaned text or a refusal. Error texts are compared word for word, so a
 * change of wording in the cleaners has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "health/alert_settings.h"

namespace ferrovane::health {
namespace {

// Runs of separators give no empty entries, so a list of separators alone is empty. Tabs and line
// breaks do not separate: they stay inside the entry.
TEST(SplitListTest, CutsAtCommaSemicolonAndSpaceOnly) {
    EXPECT_EQ(splitList("a@x.com; b@x.com,c@x.com  d@x.com"),
              (std::vector<std::string>{"a@x.com", "b@x.com", "c@x.com", "d@x.com"}));
    EXPECT_EQ(splitList("a\tb\nc"), (std::vector<std::string>{"a\tb\nc"}));
    EXPECT_TRUE(splitList("").empty());
    EXPECT_TRUE(splitList(" ,; ;, ").empty());
    EXPECT_EQ(splitList(",x,"), (std::vector<std::string>{"x"}));
}

// One row of the email table. An empty error means the input must pass, which lets a blank input
// pass with an empty result.
struct EmailCase {
    std::string in;
    std::string want;   // the cleaned text, when it passes
    std::string error;  // the error's text, when it does not
};

class CleanAlertEmailTest : public ::testing::TestWithParam<EmailCase> {};

TEST_P(CleanAlertEmailTest, Cleans) {
    const EmailCase& c = GetParam();
    auto got = cleanAlertEmail(c.in);
    // The error decides the branch, not want, because want is also empty for blank input.
    if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want);
    } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().text(), c.error);
    }
}

// The longest part allowed before the @. The table accepts these 64 characters and refuses the
// same text with one more.
const std::string local64(64, 'a');

// Accepted addresses come back joined by a comma and a space, whatever separated them. Five pass
// and six are refused. With several bad ones only the first is named, and quotes and tabs inside
// it are shown escaped. The domain needs a dot, and its labels may not be empty or begin or end
// with a hyphen.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanAlertEmailTest,
    ::testing::Values(
        EmailCase{"", "", ""},
        EmailCase{"   ", "", ""},
        EmailCase{"a@x.com; b@y.org,c@z.co.uk", "a@x.com, b@y.org, c@z.co.uk", ""},
        EmailCase{"a@x.com,b@x.com,c@x.com,d@x.com,e@x.com", "a@x.com, b@x.com, c@x.com, d@x.com, e@x.com", ""},
        EmailCase{"a@x.com,b@x.com,c@x.com,d@x.com,e@x.com,f@x.com", "", "up to 5 alert addresses"},
        EmailCase{"ops@localhost", "", "\"ops@localhost\" isn't an email address"},
        EmailCase{local64 + "@x.com", local64 + "@x.com", ""},
        EmailCase{local64 + "a@x.com", "", "\"" + local64 + "a@x.com\" isn't an email address"},
        EmailCase{"a@x.com, not-an-address, b@@x.com", "", "\"not-an-address\" isn't an email address"},
        EmailCase{"a\"b@x.com", "", "\"a\\\"b@x.com\" isn't an email address"},
        EmailCase{"a\tb@x.com", "", "\"a\\tb@x.com\" isn't an email address"},
        EmailCase{"a@-x.com", "", "\"a@-x.com\" isn't an email address"},
        EmailCase{"a@x-.com", "", "\"a@x-.com\" isn't an email address"},
        EmailCase{"a@x..com", "", "\"a@x..com\" isn't an email address"},
        EmailCase{"a@xn--bcher-kva.example", "a@xn--bcher-kva.example", ""},
        EmailCase{"<a@x.com>", "", "\"<a@x.com>\" isn't an email address"}));

// Unlike the email rows, these carry a flag for success, as each refusal gives the same message.
struct WebhookCase {
    std::string in;
    std::string want;  // empty with ok = the result is empty
    bool ok;
};

class CleanWebhookTest : public ::testing::TestWithParam<WebhookCase> {};

TEST_P(CleanWebhookTest, Cleans) {
    const WebhookCase& c = GetParam();
    auto got = cleanWebhook(c.in);
    if (c.ok) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want);
    } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().text(), "the webhook must be an http:// or https:// address");
    }
}

// Surrounding blanks are trimmed, including the no-break space and the ideographic space given as
// UTF-8 bytes, and the rest keeps its letter case. A host is required, so a port or a user name
// alone is refused. The row with a zero byte passes its length of 22, since the string would
// otherwise end after the 20 characters before that byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanWebhookTest,
    ::testing::Values(
        WebhookCase{"", "", true},
        WebhookCase{" \t\n ", "", true},
        WebhookCase{"  https://hooks.example.com/a/b?c=d  ", "https://hooks.example.com/a/b?c=d", true},
        WebhookCase{"\xC2\xA0https://hooks.example.com/x\xE3\x80\x80", "https://hooks.example.com/x", true},
        WebhookCase{"http://10.0.0.5:8080/alert", "http://10.0.0.5:8080/alert", true},
        WebhookCase{"HTTPS://Example.COM/Path", "HTTPS://Example.COM/Path", true},
        WebhookCase{"http://[::1]:9000/", "http://[::1]:9000/", true},
        WebhookCase{"https://user:pw@example.com/", "https://user:pw@example.com/", true},
        WebhookCase{"ftp://example.com/", "", false},
        WebhookCase{"mailto:ops@example.com", "", false},
        WebhookCase{"example.com/hook", "", false},
        WebhookCase{"hooks.example.com", "", false},
        WebhookCase{"https://", "", false},
        WebhookCase{"https://:443/x", "", false},
        WebhookCase{"https://user@/x", "", false},
        WebhookCase{"http:\\\\example.com\\x", "", false},
        WebhookCase{"http:///path", "", false},
        WebhookCase{"https:example.com", "", false},
        WebhookCase{"//example.com/x", "", false},
        WebhookCase{"https://exa mple.com/", "", false},
        WebhookCase{"https://example.com/\x01", "", false},
        WebhookCase{std::string("https://example.com/\0x", 22), "", false},
        WebhookCase{"javascript:alert(1)", "", false}));

// Both outcomes are allowed for these 200,020 characters. What is ruled out is a crash, or
// accepting the address in a shortened or altered form.
TEST(CleanWebhookTest, LongTextIsRefusedOrKeptWithoutCrashing) {
    std::string text = "https://example.com/" + std::string(200000, 'a');
    auto got = cleanWebhook(text);
    if (got) {
        EXPECT_EQ(*got, text);
    }
}

}  // namespace
}  // namespace ferrovane::health
