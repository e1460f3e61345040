// Ferrovane.exe's own words on the command line: its version, its usage, and what it says
// to a word it doesn't know. The shipped program, run as a command prompt would.
#include "support/usage_text.h"
#include "wine/wine_fixture.h"

namespace ferrovane::testing::wine {
namespace {

const std::string usage = usageText("Ferrovane.exe");

// One run of the program; args needs at least one word, since args[0] labels a failure.
struct CommandCase {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // as a Linux program would write it
};

class WineCommandLineTest : public WineTest {};

TEST_F(WineCommandLineTest, VersionHelpAndUnknownWordsPrintTheirTexts) {
    const std::vector<CommandCase> cases = {
        {{"version"}, 0, "0.2.1\n"},
        {{"Version"}, 0, "0.2.1\n"},
        {{"help"}, 0, usage + "\n"},
        {{"-h"}, 0, usage + "\n"},
        {{"--HELP"}, 0, usage + "\n"},
        {{"/?"}, 0, usage + "\n"},
        {{"Foo", "--port", "587"}, 1, "unknown command \"foo\".\n\n" + usage + "\n"},
    };
    for (const auto& c : cases) {
        Finished r = runWine(shippedExe(), c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, crlf(c.out)) << c.args[0];
    }
}

// In a command prompt's console, letters beyond ASCII (a word typed there, the system's own
// error words in another language) show as they are: a console shows the bytes it is given in
// its own code page, not in UTF-8.
// The prompt runs on a terminal (script), where Wine's console keeps rows that can be read back.
TEST_F(WineCommandLineTest, AConsoleShowsLettersBeyondAscii) {
    TempDir scratch;
    const fs::path screen = scratch.path() / "screen.txt";
    std::string commandLine;
    for (const std::string& word : wineCommand(promptExe(), {"--screen", windowsPath(screen), windowsPath(shippedExe()),
                                                             "Grüße"})) {
        commandLine += (commandLine.empty() ? "'" : " '") + word + "'";
    }
    auto env = wineEnvironment();
    env["LC_ALL"] = "C.UTF-8";  // a console in code page 437, as on an English Windows
    Finished r = runProgram({"/usr/bin/script", "-qec", commandLine, "/dev/null"}, env, "", 60s);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(readFile(screen).find("\nunknown command \"grüße\".\n"), std::string::npos) << readFile(screen);
}

}  // namespace
}  // namespace ferrovane::testing::wine
