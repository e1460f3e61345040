#include <gtest/gtest.h>

#include "relay/fixes.h"

namespace ferrovane::relay {
namespace {

struct CommandCase {
    const char* name;
    std::string in;
    std::string out;
    bool sawData;
};

TEST(FixCommandsTest, RepairsOnlyWhatNeedsIt) {
    const CommandCase cases[] = {
        {"bare EHLO", "EHLO\r\n", "EHLO copier\r\n", false},
        {"bare HELO", "HELO\r\n", "HELO copier\r\n", false},
        {"lower case kept, blanks after", "ehlo   \r\n", "ehlo copier\r\n", false},
        {"mixed case with tab", "HeLo\t\r\n", "HeLo copier\r\n", false},
        {"bare line feed", "EHLO\n", "EHLO copier\r\n", false},
        {"named EHLO unchanged", "EHLO printer1\r\n", "EHLO printer1\r\n", false},
        {"EHLO glued to a word unchanged", "EHLOX\r\n", "EHLOX\r\n", false},
        {"correct MAIL with SIZE kept", "MAIL FROM:<> SIZE=2048\r\n", "MAIL FROM:<> SIZE=2048\r\n", false},
        {"correct MAIL kept", "MAIL FROM:<>\r\n", "MAIL FROM:<>\r\n", false},
        {"BODY dropped, sender emptied", "MAIL FROM:<copier> BODY=8BITMIME SIZE=1200000\r\n",
         "MAIL FROM:<> SIZE=1200000\r\n", false},
        {"no brackets, lower case", "mail from: copier SIZE=99\r\n", "MAIL FROM:<> SIZE=99\r\n", false},
        {"bare sender", "MAIL FROM:copier\r\n", "MAIL FROM:<>\r\n", false},
        {"no closing bracket", "MAIL FROM:<copier SIZE=5\r\n", "MAIL FROM:<>\r\n", false},
        {"ten-digit SIZE dropped", "MAIL FROM:<copier> SIZE=1234567890\r\n", "MAIL FROM:<>\r\n", false},
        {"nine-digit SIZE kept", "MAIL FROM:<copier> SIZE=123456789\r\n", "MAIL FROM:<> SIZE=123456789\r\n", false},
        {"lower-case size with leading zero", "MAIL FROM:<copier> size=0100\r\n", "MAIL FROM:<> SIZE=0100\r\n", false},
        {"correct MAIL with bare line feed", "MAIL FROM:<> SIZE=2048\n", "MAIL FROM:<> SIZE=2048\r\n", false},
        {"correct MAIL with lower-case size", "MAIL FROM:<> size=10\r\n", "MAIL FROM:<> SIZE=10\r\n", false},
        {"other commands kept", "RCPT TO:<desk@example.com>\r\nNOOP\r\n", "RCPT TO:<desk@example.com>\r\nNOOP\r\n",
         false},
        {"incomplete MAIL untouched", "MAIL FROM:x", "MAIL FROM:x", false},
        {"incomplete EHLO untouched", "EHLO", "EHLO", false},
        {"only the partial tail untouched", "EHLO\r\nMAIL FROM:x", "EHLO copier\r\nMAIL FROM:x", false},
        {"DATA stops", "DATA\r\nEHLO\r\n", "DATA\r\nEHLO\r\n", true},
        {"data in lower case stops", "data\r\n", "data\r\n", true},
        {"BDAT stops", "BDAT 10 LAST\r\nEHLO\r\n", "BDAT 10 LAST\r\nEHLO\r\n", true},
        {"DATA with an argument is not DATA", "DATA x\r\n", "DATA x\r\n", false},
        {"lines before DATA fixed, after kept",
         "EHLO\r\nMAIL FROM:<copier>\r\nRCPT TO:<desk>\r\nDATA\r\nSubject: MAIL FROM:<x>\r\nEHLO\r\n",
         "EHLO copier\r\nMAIL FROM:<>\r\nRCPT TO:<desk>\r\nDATA\r\nSubject: MAIL FROM:<x>\r\nEHLO\r\n", true},
        {"empty read", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedCommands got = fixCommands(c.in);
        EXPECT_EQ(got.bytes, c.out);
        EXPECT_EQ(got.sawData, c.sawData);
    }
}

TEST(FixCommandsTest, UnfixedBytesPassThroughExactly) {
    // Binary content and odd line ends must come through byte for byte.
    std::string in("RSET\r\r\nX\0Y\r\n\xff\xfe tail", 20);
    FixedCommands got = fixCommands(in);
    EXPECT_EQ(got.bytes, in);
    EXPECT_FALSE(got.sawData);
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
