#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/options.h"
#include "platform/platform.h"

namespace ferrovane::app {
namespace {

const std::string seeHelp = std::string(" (run ") + platform::exeName + " help for the options)";

struct InstallCase {
    std::vector<std::string> args;
    std::string error;  // empty: parsing succeeds
    int64_t port = 25;
    std::set<std::string> given = {};
};

class ParseInstallTest : public ::testing::TestWithParam<InstallCase> {};

TEST_P(ParseInstallTest, ParsesOrExplains) {
    const InstallCase& c = GetParam();
    auto got = parseInstall(c.args);
    if (!c.error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
        return;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Port, c.port);
    EXPECT_EQ(got->set, c.given);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ParseInstallTest,
    ::testing::Values(
        InstallCase{{"--bogus"}, "flag provided but not defined: -bogus" + seeHelp},
        InstallCase{{"-bogus=1"}, "flag provided but not defined: -bogus" + seeHelp},
        InstallCase{{"--port"}, "flag needs an argument: -port" + seeHelp},
        InstallCase{{"--webhook"}, "flag needs an argument: -webhook" + seeHelp},
        InstallCase{{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error" + seeHelp},
        InstallCase{{"--port="}, "invalid value \"\" for flag -port: parse error" + seeHelp},
        InstallCase{{"--port", "--quiet"}, "invalid value \"--quiet\" for flag -port: parse error" + seeHelp},
        InstallCase{{"--port=08"}, "invalid value \"08\" for flag -port: parse error" + seeHelp},
        InstallCase{{"--port=5__87"}, "invalid value \"5__87\" for flag -port: parse error" + seeHelp},
        InstallCase{{"--port=_587"}, "invalid value \"_587\" for flag -port: parse error" + seeHelp},
        InstallCase{{"--port=587_"}, "invalid value \"587_\" for flag -port: parse error" + seeHelp},
        InstallCase{{"--port=99999999999999999999"},
                    "invalid value \"99999999999999999999\" for flag -port: value out of range" + seeHelp},
        InstallCase{{"--port=9223372036854775808"},
                    "invalid value \"9223372036854775808\" for flag -port: value out of range" + seeHelp},
        InstallCase{{"--port", "26"}, "--port must be 25, 587 or 2525"},
        InstallCase{{"--port=-25"}, "--port must be 25, 587 or 2525"},
        // 2^32 + 25: must not wrap around to 25.
        InstallCase{{"--port=4294967321"}, "--port must be 25, 587 or 2525"},
        InstallCase{{"--quiet", "later"}, "unexpected \"later\"" + seeHelp},
        InstallCase{{"--accept-tls", "false"}, "unexpected \"false\"" + seeHelp},
        InstallCase{{"--", "--quiet"}, "unexpected \"--quiet\"" + seeHelp},
        InstallCase{{"-"}, "unexpected \"-\"" + seeHelp},
        InstallCase{{"--accept-tls=maybe"}, "invalid boolean value \"maybe\" for -accept-tls: parse error" + seeHelp},
        InstallCase{{"-q="}, "invalid boolean value \"\" for -q: parse error" + seeHelp},
        InstallCase{{"---quiet"}, "bad flag syntax: ---quiet" + seeHelp},
        InstallCase{{"-=x"}, "bad flag syntax: -=x" + seeHelp},
        InstallCase{{"--=x"}, "bad flag syntax: --=x" + seeHelp},
        InstallCase{{"-h"}, "flag: help requested" + seeHelp},
        InstallCase{{"--help"}, "flag: help requested" + seeHelp},
        InstallCase{{"/help"}, "flag: help requested" + seeHelp},
        InstallCase{{"--quiet", "-help=yes"}, "flag: help requested" + seeHelp},
        InstallCase{{"--alert-email", "ops@localhost"}, "--alert-email: \"ops@localhost\" isn't an email address"},
        InstallCase{{"--alert-email=a@x.com,b@x.com,c@x.com,d@x.com,e@x.com,f@x.com"},
                    "--alert-email: up to 5 alert addresses"},
        InstallCase{{"--webhook", "ftp://example.com/"},
                    "--webhook: the webhook must be an http:// or https:// address"},
        InstallCase{{"--webhook=hooks.example.com"},
                    "--webhook: the webhook must be an http:// or https:// address"},
        InstallCase{{"--mailbox", "scans"},
                    "--mailbox: The mailbox is the address the scans are sent from, such as scans@contoso.com "
                    "(letters, digits and . _ % + ' - before the @)."},
        InstallCase{{"--mailbox", "scans@contoso.com", "--certificate=false"},
                    "--mailbox is the mailbox Ferrovane sends as unattended, so it can't go with --certificate=false"},
        InstallCase{{"--certificate", "yes"}, "unexpected \"yes\"" + seeHelp}));

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseInstallTest,
    ::testing::Values(
        InstallCase{{}, "", 25, {}},
        InstallCase{{"--port", "587"}, "", 587, {"port"}},
        InstallCase{{"-port=2525"}, "", 2525, {"port"}},
        InstallCase{{"--port=0x24B"}, "", 587, {"port"}},
        InstallCase{{"--port=0X24b"}, "", 587, {"port"}},
        InstallCase{{"--port=0o1113"}, "", 587, {"port"}},
        InstallCase{{"--port=01113"}, "", 587, {"port"}},
        InstallCase{{"--port=0b1001001011"}, "", 587, {"port"}},
        InstallCase{{"--port=5_87"}, "", 587, {"port"}},
        InstallCase{{"--port=0x_2_4b"}, "", 587, {"port"}},
        InstallCase{{"--port=+25"}, "", 25, {"port"}},
        InstallCase{{"/quiet", "/port", "587"}, "", 587, {"quiet", "port"}},
        InstallCase{{"-q", "--silent"}, "", 25, {"q", "silent"}},
        InstallCase{{"--accept-tls=false"}, "", 25, {"accept-tls"}},
        InstallCase{{"--accept-tls", "--"}, "", 25, {"accept-tls"}},
        InstallCase{{"/mailbox", "scans@contoso.com", "/certificate"}, "", 25, {"mailbox", "certificate"}},
        // As the Windows Installer package passes its properties: CERTIFICATE=1.
        InstallCase{{"--certificate=1", "--mailbox=scans@contoso.com"}, "", 25, {"mailbox", "certificate"}},
        InstallCase{{"--new-certificate"}, "", 25, {"new-certificate"}}));

TEST(ParseInstallTest, ValuesAndFlags) {
    auto got = parseInstall({"--quiet", "--port=587", "--alert-email", "a@x.com; b@y.org", "--webhook",
                             "  https://hooks.example.com/x  ", "--accept-tls"});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->Quiet);
    EXPECT_EQ(got->Port, 587);
    EXPECT_EQ(got->AlertEmail, "a@x.com, b@y.org");
    EXPECT_EQ(got->Webhook, "https://hooks.example.com/x");
    EXPECT_TRUE(got->AcceptTLS);

    auto unattended = parseInstall({"--mailbox", " Scans@Contoso.com ", "--certificate=1", "--new-certificate"});
    ASSERT_TRUE(unattended) << unattended.error().text();
    EXPECT_EQ(unattended->Mailbox, "scans@contoso.com");
    EXPECT_TRUE(unattended->Certificate);
    EXPECT_TRUE(unattended->NewCertificate);
    auto back = parseInstall({"--certificate=false"});
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_FALSE(back->Certificate);
    EXPECT_EQ(back->set, std::set<std::string>{"certificate"});

    auto cleared = parseInstall({"--accept-tls", "--accept-tls=False", "-q=0"});
    ASSERT_TRUE(cleared) << cleared.error().text();
    EXPECT_FALSE(cleared->AcceptTLS);
    EXPECT_FALSE(cleared->Quiet);
}

TEST(ParseInstallTest, ApplyCopiesOnlyWhatWasGiven) {
    store::Config config;
    config.Port = 2525;
    config.AlertEmail = "keep@x.com";
    config.Webhook = "https://keep.example.com/";
    config.AcceptTLS = true;
    config.Account = "scanner@x.com";
    config.SendAs = "desk@x.com";

    auto none = parseInstall({});
    ASSERT_TRUE(none);
    store::Config same = config;
    none->apply(same);
    EXPECT_EQ(same.Port, 2525);
    EXPECT_EQ(same.AlertEmail, "keep@x.com");
    EXPECT_EQ(same.Webhook, "https://keep.example.com/");
    EXPECT_TRUE(same.AcceptTLS);
    EXPECT_EQ(same.SendAs, "desk@x.com");

    auto some = parseInstall({"--port", "587", "--accept-tls=false", "--alert-email="});
    ASSERT_TRUE(some) << some.error().text();
    some->apply(config);
    EXPECT_EQ(config.Port, 587);
    EXPECT_FALSE(config.AcceptTLS);
    EXPECT_EQ(config.AlertEmail, "");  // given empty: alerts go to the signed-in mailbox
    EXPECT_EQ(config.Webhook, "https://keep.example.com/");
    EXPECT_EQ(config.Account, "scanner@x.com");
    EXPECT_EQ(config.SendAs, "desk@x.com");

    auto sendAs = parseInstall({"/send-as", " Reception@x.com "});
    ASSERT_TRUE(sendAs) << sendAs.error().text();
    sendAs->apply(config);
    EXPECT_EQ(config.SendAs, "Reception@x.com");
    auto back = parseInstall({"--send-as="});
    ASSERT_TRUE(back) << back.error().text();
    back->apply(config);
    EXPECT_EQ(config.SendAs, "");  // given empty: the signed-in mailbox
}

struct UninstallCase {
    std::vector<std::string> args;
    std::string error;
    bool quiet = false;
    bool purge = false;
};

class ParseUninstallTest : public ::testing::TestWithParam<UninstallCase> {};

TEST_P(ParseUninstallTest, ParsesOrExplains) {
    const UninstallCase& c = GetParam();
    auto got = parseUninstall(c.args);
    if (!c.error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
        return;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->quiet, c.quiet);
    EXPECT_EQ(got->purge, c.purge);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUninstallTest,
    ::testing::Values(UninstallCase{{}, "", false, false}, UninstallCase{{"--purge", "-q"}, "", true, true},
                      UninstallCase{{"/silent"}, "", true, false}, UninstallCase{{"--quiet=false", "/purge"}, "", false, true},
                      UninstallCase{{"foo"}, "unexpected \"foo\"" + seeHelp},
                      UninstallCase{{"--purge", "--", "x"}, "unexpected \"x\"" + seeHelp},
                      UninstallCase{{"--port", "25"}, "flag provided but not defined: -port" + seeHelp},
                      UninstallCase{{"--purge=yes"}, "invalid boolean value \"yes\" for -purge: parse error" + seeHelp},
                      UninstallCase{{"-h"}, "flag: help requested" + seeHelp}));

struct IntegerCase {
    std::string text;
    int64_t value;
    std::string error;
};

class ParseIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ParseIntegerTest, ReadsLikeGo) {
    const IntegerCase& c = GetParam();
    auto got = parseInteger(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(got) << c.text << ": " << got.error().text();
        EXPECT_EQ(*got, c.value);
    } else {
        ASSERT_FALSE(got) << c.text << " gave " << *got;
        EXPECT_EQ(got.error().text(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIntegerTest,
    ::testing::Values(IntegerCase{"0", 0, ""}, IntegerCase{"-0", 0, ""}, IntegerCase{"0x1F", 31, ""},
                      IntegerCase{"0B11", 3, ""}, IntegerCase{"0O17", 15, ""}, IntegerCase{"017", 15, ""},
                      IntegerCase{"0_17", 15, ""}, IntegerCase{"1_000", 1000, ""},
                      IntegerCase{"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
                      IntegerCase{"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
                      IntegerCase{"-9223372036854775809", 0, "value out of range"},
                      IntegerCase{"0xFFFFFFFFFFFFFFFFF", 0, "value out of range"},
                      // Overflow is found before the bad character after it.
                      IntegerCase{"99999999999999999999x", 0, "value out of range"},
                      IntegerCase{"", 0, "parse error"}, IntegerCase{"-", 0, "parse error"},
                      IntegerCase{"+-1", 0, "parse error"}, IntegerCase{"0x", 0, "parse error"},
                      IntegerCase{"0b", 0, "parse error"}, IntegerCase{"0b2", 0, "parse error"},
                      IntegerCase{"0xg", 0, "parse error"}, IntegerCase{"1 ", 0, "parse error"},
                      IntegerCase{" 1", 0, "parse error"}, IntegerCase{"1e3", 0, "parse error"},
                      IntegerCase{"0x_", 0, "parse error"}, IntegerCase{"_1", 0, "parse error"},
                      IntegerCase{"1__2", 0, "parse error"}, IntegerCase{"0_x1", 0, "parse error"},
                      IntegerCase{"２５", 0, "parse error"}));

TEST(ParseBooleanTest, AcceptsGoSpellingsOnly) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parseBoolean(t), true) << t;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(parseBoolean(f), false) << f;
    for (const char* bad : {"", "yes", "on", "tRUE", "2", " true", "false "}) {
        auto got = parseBoolean(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().text(), "parse error");
    }
}

}  // namespace
}  // namespace ferrovane::app
