#include <gtest/gtest.h>

#include "relay/fixes.h"

namespace ferrovane::relay {
namespace {

struct CommandCase {
    const char* name;
    std::string in;   // one command line as the engine read it, without its ending
    std::string out;
};

TEST(FixCommandTest, RepairsOnlyWhatNeedsIt) {
    const CommandCase cases[] = {
        {"bare EHLO", "EHLO", "EHLO copier"},
        {"bare HELO", "HELO", "HELO copier"},
        {"lower case kept, blanks after", "ehlo   ", "ehlo copier"},
        {"mixed case with tab", "HeLo\t", "HeLo copier"},
        {"stray carriage returns", "EHLO\r\r", "EHLO copier"},
        {"named EHLO unchanged", "EHLO printer1", "EHLO printer1"},
        {"EHLO glued to a word unchanged", "EHLOX", "EHLOX"},
        {"a name with STARTTLS in it unchanged", "EHLO STARTTLS-MFP", "EHLO STARTTLS-MFP"},
        {"correct MAIL with SIZE kept", "MAIL FROM:<> SIZE=2048", "MAIL FROM:<> SIZE=2048"},
        {"correct MAIL kept", "MAIL FROM:<>", "MAIL FROM:<>"},
        {"BODY dropped, sender emptied", "MAIL FROM:<copier> BODY=8BITMIME SIZE=1200000", "MAIL FROM:<> SIZE=1200000"},
        {"no brackets, lower case", "mail from: copier SIZE=99", "MAIL FROM:<> SIZE=99"},
        {"bare sender", "MAIL FROM:copier", "MAIL FROM:<>"},
        {"no closing bracket", "MAIL FROM:<copier SIZE=5", "MAIL FROM:<>"},
        {"ten-digit SIZE dropped", "MAIL FROM:<copier> SIZE=1234567890", "MAIL FROM:<>"},
        {"nine-digit SIZE kept", "MAIL FROM:<copier> SIZE=123456789", "MAIL FROM:<> SIZE=123456789"},
        {"lower-case size with leading zero", "MAIL FROM:<copier> size=0100", "MAIL FROM:<> SIZE=0100"},
        {"correct MAIL with lower-case size", "MAIL FROM:<> size=10", "MAIL FROM:<> SIZE=10"},
        {"RCPT kept", "RCPT TO:<desk@example.com>", "RCPT TO:<desk@example.com>"},
        {"DATA kept", "DATA", "DATA"},
        {"BDAT kept", "BDAT 10 LAST", "BDAT 10 LAST"},
        {"empty line kept", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixCommand(c.in), c.out);
    }
}

TEST(FixCommandTest, UnfixedLinesPassThroughExactly) {
    // Binary content and odd bytes must come through byte for byte.
    for (const std::string& in : {std::string("X\0Y\xff\xfe tail\r", 11), std::string("RSET\r"),
                                 std::string("NOOP \x01")}) {
        EXPECT_EQ(fixCommand(in), in);
    }
}

TEST(MailParamsTest, KeepsOnlyValidSize) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"<a> SIZE=12 SIZE=34", " SIZE=12 SIZE=34"},
        {"<a>", ""},
        {"", ""},
        {"   <> size=7  ", " SIZE=7"},
        {"<a> SIZE=", ""},
        {"<a> SIZE", ""},
        {"<a> SIZE=12a", ""},
        {"<a> SIZE=-1", ""},
        {"<a> SIZE=1=2", ""},
        {"<a> BODY=8BITMIME AUTH=<> SMTPUTF8", ""},
        {"<a>SIZE=5", " SIZE=5"},
        {"a\tSIZE=5", " SIZE=5"},
        {"a SIZE=5", " SIZE=5"},
        {"a", ""},
        {"<a SIZE=5", ""},
        {"<a b> SIZE=5", " SIZE=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mailParams(c.in), c.out);
    }
}

TEST(FixReplyTest, AddsOldStyleAuthLine) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"EHLO reply",
         "250-ferrovane Hello copier\r\n250-AUTH PLAIN LOGIN\r\n250-SIZE 157286400\r\n250 LIMITS RCPTMAX=100\r\n",
         "250-ferrovane Hello copier\r\n250-AUTH PLAIN LOGIN\r\n250-AUTH=PLAIN LOGIN\r\n250-SIZE 157286400\r\n"
         "250 LIMITS RCPTMAX=100\r\n"},
        {"AUTH line alone", "250-AUTH PLAIN LOGIN\r\n", "250-AUTH PLAIN LOGIN\r\n250-AUTH=PLAIN LOGIN\r\n"},
        {"bare line feed", "250-AUTH PLAIN\n250 OK\n", "250-AUTH PLAIN\n250-AUTH=PLAIN\n250 OK\n"},
        {"in the middle of a line", "250-x 250-AUTH PLAIN\r\n", "250-x 250-AUTH PLAIN\r\n"},
        {"first occurrence only decides", "250-x 250-AUTH A\r\n250-AUTH B\r\n", "250-x 250-AUTH A\r\n250-AUTH B\r\n"},
        {"final line in space form", "250 AUTH PLAIN\r\n", "250 AUTH PLAIN\r\n"},
        {"no line end yet", "250-AUTH PLAIN", "250-AUTH PLAIN"},
        {"no AUTH", "250 OK\r\n", "250 OK\r\n"},
        {"already old style", "250-AUTH=PLAIN\r\n", "250-AUTH=PLAIN\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixReply(c.in), c.out);
    }
}

}  // namespace
}  // namespace ferrovane::relay
