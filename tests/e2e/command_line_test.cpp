// The command line as people use it: help, version, unknown words, option mistakes, and
// the commands this build does not have yet.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/usage_text.h"

namespace ferrovane::testing {
namespace {

// A build that names no support contact names none at the end.
const std::string usage = usageText("ferrovane");

// Runs the binary as a command from a shell: not as the service, with its data (should it
// ever touch any) in a folder of the test's own.
class CommandLineTest : public ::testing::Test {
protected:
    Finished ferrovane(const std::vector<std::string>& args) {
        // No system tools on PATH and the program folder in the test's own: should an install
        // get past its options, it stops at "couldn't reach systemd" and changes nothing here.
        return runFerrovane(args, {{"NOTIFY_SOCKET", "<unset>"},
                                   {"ProgramData", data.str()},
                                   {"ProgramFiles", data.str()},
                                   {"PATH", (data.path() / "no-tools").string()}});
    }
    // GoogleTest builds a new fixture object for each test, so each one starts with an empty
    // folder.
    TempDir data;
};

TEST_F(CommandLineTest, HelpShowsTheUsage) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"help"}, {"HELP"}, {"-h"}, {"-H"}, {"--help"}, {"--HELP"}, {"/?"}, {"--help", "--bogus", "x"}}) {
        Finished r = ferrovane(args);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        EXPECT_EQ(r.out, usage + "\n") << args[0];
    }
}

TEST_F(CommandLineTest, VersionPrintsTheVersion) {
    for (const char* word : {"version", "Version"}) {
        Finished r = ferrovane({word});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "0.2.1\n");
    }
}

TEST_F(CommandLineTest, UnknownCommandNamesTheWordLowerCased) {
    for (const char* word : {"foo", "FOO", "Foo"}) {
        Finished r = ferrovane({word, "--port", "587"});
        EXPECT_EQ(r.exitCode, 1) << word;
        EXPECT_EQ(r.out, "unknown command \"foo\".\n\n" + usage + "\n") << word;
    }
    Finished odd = ferrovane({"a\"b\\c\x01\n"});
    EXPECT_EQ(odd.exitCode, 1);
    EXPECT_EQ(odd.out, "unknown command \"a\\\"b\\\\c\\x01\\n\".\n\n" + usage + "\n");
}

struct OptionCase {
    std::vector<std::string> args;
    std::string out;
};

TEST_F(CommandLineTest, OptionMistakesAreExplained) {
    const std::string seeHelp = " (run ferrovane help for the options)\n";
    // Options with no command word are treated as install's: --port 26 gives the same message with
    // and without it. Flag messages name the flag with one dash, whether it was typed as --bogus
    // or /bogus. Values that parse but break a rule, such as port 26, get a message without the
    // hint about help. Twenty nines are more than 64 bits can hold, so that value is out of range,
    // while abc is a parse error.
    std::vector<OptionCase> cases{
        {{"install", "--bogus"}, "flag provided but not defined: -bogus" + seeHelp},
        {{"--bogus"}, "flag provided but not defined: -bogus" + seeHelp},
        {{"/bogus"}, "flag provided but not defined: -bogus" + seeHelp},
        {{"install", "--port"}, "flag needs an argument: -port" + seeHelp},
        {{"install", "--port", "abc"}, "invalid value \"abc\" for flag -port: parse error" + seeHelp},
        {{"install", "--port=99999999999999999999"},
         "invalid value \"99999999999999999999\" for flag -port: value out of range" + seeHelp},
        {{"install", "--accept-tls=maybe"}, "invalid boolean value \"maybe\" for -accept-tls: parse error" + seeHelp},
        {{"install", "---quiet"}, "bad flag syntax: ---quiet" + seeHelp},
        {{"install", "-h"}, "flag: help requested" + seeHelp},
        {{"-help"}, "flag: help requested" + seeHelp},
        {{"install", "--port", "26"}, "--port must be 25, 587 or 2525\n"},
        {{"--port", "26"}, "--port must be 25, 587 or 2525\n"},
        {{"install", "--quiet", "now"}, "unexpected \"now\"" + seeHelp},
        {{"install", "--alert-email", "ops"}, "--alert-email: \"ops\" isn't an email address\n"},
        {{"install", "--webhook", "example.com"}, "--webhook: the webhook must be an http:// or https:// address\n"},
        {{"uninstall", "--port", "25"}, "flag provided but not defined: -port" + seeHelp},
        {{"uninstall", "everything"}, "unexpected \"everything\"" + seeHelp},
        {{"UNINSTALL", "--purge=yes"}, "invalid boolean value \"yes\" for -purge: parse error" + seeHelp},
    };
    for (const auto& c : cases) {
        Finished r = ferrovane(c.args);
        // The last argument tells which case failed.
        EXPECT_EQ(r.exitCode, 1) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
}

TEST_F(CommandLineTest, StatusWithNoServiceSaysSoAndWritesNothing) {
    // install and uninstall: tests/e2e/install_test.cpp, in a namespace of their own.
    // With no service running, status says so and writes nothing.
    Finished status = ferrovane({"STATUS", "--json"});
    // The exit code the usage text gives for a service that isn't running.
    EXPECT_EQ(status.exitCode, 3);
    // The answer is this plain sentence even though --json was asked for.
    EXPECT_EQ(status.out, "Ferrovane isn't running on this PC: its setup page didn't answer. Start the Ferrovane "
                          "service, or reinstall.\n");
    // Asking for the status must not create the data folder, not even an empty one.
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST_F(CommandLineTest, HostileArgumentsDoNotCrash) {
    // 100 KiB stays below Linux's limit of 128 KiB for a single argument, so the program does
    // start and has to cope with the word itself.
    std::string longWord(100 * 1024, 'x');
    std::string controls;
    // Starts at 1 because a zero byte would end the argument.
    for (int c = 1; c < 32; c++) controls += static_cast<char>(c);
    std::string manyAddresses;
    // 5000 short addresses come to about 59 KB, which tests a long list rather than one long
    // address.
    for (int i = 0; i < 5000; i++) manyAddresses += "a" + std::to_string(i) + "@x.com,";
    // The cases mix overlong words, numbers far too large in decimal and hexadecimal, control
    // characters, and bytes that aren't valid UTF-8.
    std::vector<std::vector<std::string>> cases{
        {longWord},
        {"install", "--" + longWord},
        {"install", "--port", std::string(100 * 1024, '9')},
        {"install", "--port=0x" + std::string(100 * 1024, 'f')},
        {"install", "--alert-email", std::string(100 * 1024, 'a') + "@x.com"},
        {"install", "--alert-email", manyAddresses},
        {"install", "--webhook", "https://example.com/" + longWord + controls},
        {"install", "--webhook", "https://" + longWord},
        {controls},
        {"install", controls},
        {"install", "-" + controls},
        {"\xff\xfe", "\xc3"},
        {"uninstall", "/" + longWord},
    };
    for (const auto& args : cases) {
        Finished r = ferrovane(args);
        // A nonzero signal would mean the process was killed, for example by a segmentation fault,
        // and a timeout that it hung.
        EXPECT_EQ(r.signal, 0);
        EXPECT_FALSE(r.timedOut);
        // An install whose options are accepted has to end with 1 as well, since the fixture's
        // PATH stops it before systemd. The output is cut to 200 characters because it may repeat
        // the 100 KiB word.
        EXPECT_EQ(r.exitCode, 1) << r.out.substr(0, 200);
        EXPECT_FALSE(r.out.empty());
    }
}

}  // namespace
}  // namespace ferrovane::testing
