#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/install.h"
#include "build_config.h"
#include "platform/install.h"
#include "platform/platform.h"
#include "support/usage_text.h"

namespace ferrovane::app {
namespace {

TEST(NormalizeArgsTest, TurnsWindowsSwitchesIntoOptions) {
    std::vector<std::string> in{"/quiet", "/port", "587", "/", "/?", "", "-q", "--x", "/a://b", "http://x/y",
                                "//server/share", "quiet/"};
    std::vector<std::string> want{"-quiet", "-port", "587", "/", "-?", "", "-q", "--x", "/a://b", "http://x/y",
                                  "-/server/share", "quiet/"};
    EXPECT_EQ(normalizeArgs(in), want);
    EXPECT_TRUE(normalizeArgs({}).empty());
}

// The usage's help contact: only a build that names one has it.
std::string helpLine() {
    return *build::supportEmail == '\0' ? "" : std::string(" Help: ") + build::supportEmail;
}

TEST(UsageTest, DescriptionsStartInColumn37) {
    std::istringstream lines(usage());
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        n++;
        if (line.size() <= 36 || line.rfind("  ", 0) != 0) continue;  // title, blank and closing lines
        if (line.find(std::string(platform::exeName) + " uninstall") != std::string::npos) continue;  // too long: description below
        EXPECT_EQ(line[35], ' ') << line;
        EXPECT_NE(line[36], ' ') << line;
    }
    EXPECT_EQ(n, 21);
    EXPECT_EQ(usage().back(), '\n');
    // This platform's own name, and only that.
    EXPECT_NE(usage().find(std::string("  ") + platform::exeName + " status"), std::string::npos);
#ifndef _WIN32
    EXPECT_EQ(usage().find("Ferrovane.exe"), std::string::npos);
#endif
}

// The Windows executable's usage, line for line as people see it there.
TEST(UsageTest, ReadsAsOnWindowsForTheWindowsName) {
    EXPECT_EQ(usage("Ferrovane.exe"), testing::usageText("Ferrovane.exe", helpLine()));
}

// What the command line's output does, with the system's console services played by the
// test: what was written to standard output and what went into message boxes.
class OutputTest : public ::testing::Test {
protected:
    struct System {
        bool standardOutput = false;
        bool parentConsole = false;
        bool sessionZero = false;
    };

    void SetUp() override { use(System{}); }
    void TearDown() override {
        setOutputCallsForTest({});
        haveConsole = false;
        quietMode = false;
    }

    void use(System system) {
        haveConsole = false;
        quietMode = false;
        written.clear();
        boxes.clear();
        attached = false;
        setOutputCallsForTest({
            [system] { return system.standardOutput; },
            [this, system] {
                attached = true;
                return system.parentConsole;
            },
            [system] { return system.sessionZero; },
            [this](const std::string& text) { boxes.push_back(text); },
            [this](const std::string& text) { written += text; },
        });
    }

    std::string written;
    std::vector<std::string> boxes;
    bool attached = false;
};

TEST_F(OutputTest, SetupOutputFindsAConsoleOrLeavesNone) {
    struct Case {
        const char* name;
        System system;
        bool console;
        bool attaches;
        std::string written;
    };
    const Case cases[] = {
        // A file, a pipe or a console already there: nothing is attached or written.
        {"redirected", {true, true, false}, true, false, ""},
        // Started from a command prompt: its console is borrowed, and one empty line goes below its prompt.
        {"from a prompt", {false, true, false}, true, true, "\n"},
        // Double-clicked: nothing to attach to.
        {"double-clicked", {false, false, false}, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.system);
        setupOutput();
        EXPECT_EQ(haveConsole, c.console);
        EXPECT_EQ(attached, c.attaches);
        EXPECT_EQ(written, c.written);
        EXPECT_TRUE(boxes.empty());
    }
}

TEST_F(OutputTest, SayWritesWithAConsoleOrWhenQuietAndShowsABoxOtherwise) {
    struct Case {
        bool console;
        bool quiet;
        bool box;
    };
    const Case cases[] = {{true, false, false}, {false, true, false}, {true, true, false}, {false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "console " << c.console << ", quiet " << c.quiet);
        use({});
        haveConsole = c.console;
        quietMode = c.quiet;
        say("Ferrovane has been removed.");
        if (c.box) {
            EXPECT_EQ(boxes, std::vector<std::string>{"Ferrovane has been removed."});
            EXPECT_EQ(written, "");
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(written, "Ferrovane has been removed.\n");
        }
    }
}

TEST_F(OutputTest, VersionGoesToStandardOutputEvenWithoutAConsole) {
    setupOutput();
    ASSERT_FALSE(haveConsole);
    EXPECT_EQ(dispatch({"version"}), 0);
    EXPECT_EQ(written, "0.2.1\n");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(OutputTest, HelpAndUnknownCommandsWithoutAConsoleShowABox) {
    setupOutput();
    EXPECT_EQ(dispatch({"/?"}), 0);
    EXPECT_EQ(dispatch({"foo"}), 1);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], usage());
    EXPECT_EQ(boxes[1], "unknown command \"foo\".\n\n" + usage());
    EXPECT_EQ(written, "");
}

// An option mistake is found before quietMode is known. In session 0 a message box would
// wait for ever for somebody to dismiss it, so the text goes to standard output there.
TEST_F(OutputTest, AnOptionErrorShowsNoBoxInSessionZero) {
    struct Case {
        const char* name;
        System system;
        std::vector<std::string> args;
        bool box;
    };
    const Case cases[] = {
        {"install, at the desk", {false, false, false}, {"install", "--port", "26"}, true},
        {"install, in session 0", {false, false, true}, {"install", "--port", "26"}, false},
        {"options only, in session 0", {false, false, true}, {"/port", "26"}, false},
        {"uninstall, in session 0", {false, false, true}, {"uninstall", "--purge=maybe"}, false},
        {"install, with a console in session 0", {true, false, true}, {"install", "--port", "26"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.system);
        setupOutput();
        EXPECT_EQ(dispatch(c.args), 1);
        EXPECT_FALSE(quietMode);
        if (c.box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(written, "");
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_NE(written, "");
            EXPECT_EQ(written.back(), '\n');
        }
    }
}

// Install and uninstall without administrator rights: where nobody can answer a prompt
// (--quiet, or session 0 where management agents run), the error that says how to get them,
// on standard output; otherwise the elevated copy with the process's arguments, whose exit
// code is ours, and a refused prompt in a message box when there is no console.
class RightsTest : public OutputTest {
protected:
    void SetUp() override {
        OutputTest::SetUp();
        setRightsCallsForTest({[] { return false; },
                               [this](const std::vector<std::string>& args) -> Result<int> {
                                   elevations.push_back(args);
                                   if (elevationExit < 0) {
                                       return fail("Ferrovane needs administrator permission to install");
                                   }
                                   return elevationExit;
                               }});
    }
    void TearDown() override {
        setRightsCallsForTest({});
        OutputTest::TearDown();
    }

    std::vector<std::vector<std::string>> elevations;
    int elevationExit = 0;
};

TEST_F(RightsTest, QuietOrSessionZeroRefusesAndOtherwiseElevatesWithTheSameArguments) {
    const std::string installRights =
        std::string("Ferrovane needs administrator rights to install. ") + platform::howToGetRights;
    const std::string uninstallRights =
        std::string("Ferrovane needs administrator rights to uninstall. ") + platform::howToGetRights;
    const std::string refused = "Ferrovane needs administrator permission to install";
    struct Case {
        const char* name;
        System system;
        std::vector<std::string> args;
        int elevatedExit;  // what the elevated copy ends with; -1: the prompt was declined
        int exit;
        bool elevates;
        std::string written;
        std::string box;
    };
    const Case cases[] = {
        {"double-click", {false, false, false}, {}, 0, 0, true, "", ""},
        {"double-click, prompt declined", {false, false, false}, {}, -1, 1, true, "", refused},
        {"from a prompt", {false, true, false}, {"install", "--port", "587"}, 3, 3, true, "\n", ""},
        {"options only, from a prompt", {false, true, false}, {"/port", "587"}, 0, 0, true, "\n", ""},
        {"uninstall, prompt declined, from a prompt", {false, true, false}, {"uninstall", "--purge"}, -1, 1, true,
         "\n" + refused + "\n", ""},
        {"--quiet from a prompt", {false, true, false}, {"install", "--quiet"}, 0, 1, false,
         "\n" + installRights + "\n", ""},
        {"session 0 without --quiet", {false, false, true}, {"install", "--port", "587"}, 0, 1, false,
         installRights + "\n", ""},
        {"session 0, options only", {false, false, true}, {}, 0, 1, false, installRights + "\n", ""},
        {"uninstall in session 0", {false, false, true}, {"uninstall"}, 0, 1, false, uninstallRights + "\n", ""},
        {"/quiet uninstall, redirected", {true, false, false}, {"uninstall", "/quiet"}, 0, 1, false,
         uninstallRights + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.system);
        elevations.clear();
        elevationExit = c.elevatedExit;
        setupOutput();
        EXPECT_EQ(dispatch(c.args), c.exit);
        if (c.elevates) {
            EXPECT_EQ(elevations, std::vector<std::vector<std::string>>{c.args});
        } else {
            EXPECT_TRUE(elevations.empty());
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(boxes, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    }
}

}  // namespace
}  // namespace ferrovane::app
