// The first command of the README, as a newcomer runs it: scripts/run from the checkout
// builds Ferrovane, runs the console with the activity log on the screen, and Ctrl+C ends
// it cleanly.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace ferrovane::testing {
namespace {

using namespace std::chrono_literals;

// Ctrl+C reaches every process of the terminal's foreground group, not just the script.
void pressCtrlC(const Child& child) { kill(-child.pid(), SIGINT); }

bool groupGone(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// The processes of the group whose command name (as /proc has it) is `name`.
std::vector<pid_t> processesNamed(pid_t group, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string stat = readFile(entry.path() / "stat");
        // "pid (comm) state ppid pgrp ...": the name may hold spaces, the closing bracket is the last.
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && stat.substr(open + 1, close - open - 1) == name) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

TEST(RunScriptTest, RunsTheConsoleFromTheCheckoutAndStopsOnCtrlC) {
    TempDir root;
    const std::filesystem::path log = root.path() / "ferrovane" / "log.txt";
    auto logHas = [&](const std::string& text) { return readFile(log).find(text) != std::string::npos; };

    Child run({std::string(FERROVANE_SOURCE_DIR) + "/scripts/run"},
              {{"ProgramData", root.str()}, {"NOTIFY_SOCKET", "<unset>"}});
    pid_t group = run.pid();
    // Whatever happens below, nothing the script started outlives the test.
    struct KillGroup {
        pid_t group;
        ~KillGroup() { kill(-group, SIGKILL); }
    } cleanup{group};

    // A build from nothing takes minutes; ccache makes later ones quick.
    ASSERT_TRUE(eventually([&] { return logHas("Listening for the copier on port 25") || !run.running(); }, 1500s));
    ASSERT_TRUE(run.running()) << "scripts/run ended early:\n" << run.out() << run.err();
    EXPECT_NE(run.out().find("http://localhost:2526"), std::string::npos) << run.out();
    // The address it names opens the setup page.
    Finished page = runProgram({"/usr/bin/curl", "-s", "--max-time", "20", "--retry", "10", "--retry-connrefused",
                                "http://localhost:2526/"},
                               {}, "", 60s);
    EXPECT_NE(page.out.find("<title>Ferrovane setup</title>"), std::string::npos) << page.out << page.err;

    Finished swaks = runProgram({"/usr/bin/swaks", "--server", "127.0.0.1:25", "--from", "copier@example.com", "--to",
                                 "someone@example.com", "--body", "a scan"},
                                {}, "", 60s);
    EXPECT_NE(swaks.out.find("451 4.0.0 Ferrovane isn't signed in yet; open http://localhost:2526"), std::string::npos)
        << swaks.out << swaks.err;
    const std::string refused = "Refused a scan from 127.0.0.1: not signed in to Microsoft 365 yet";
    EXPECT_TRUE(logHas(refused)) << readFile(log);
    // The activity log is on the screen as it grows.
    EXPECT_TRUE(eventually([&] { return run.out().find(refused) != std::string::npos; }, 30s)) << run.out();

    // A log view that lags behind (a busy machine) still shows the console's last lines: the
    // view is held still until the console has ended and a few seconds more (or until the
    // script ends, should it not wait for its view), then let go.
    std::vector<pid_t> view = processesNamed(group, "tail");
    ASSERT_EQ(view.size(), 1u) << "the log view is one tail";
    ASSERT_EQ(kill(view[0], SIGSTOP), 0);
    pressCtrlC(run);
    ASSERT_TRUE(eventually([&] { return processesNamed(group, "ferrovane").empty(); }, 60s));
    (void)eventually([&] { return !run.running(); }, 3s);
    kill(view[0], SIGCONT);
    Finished done = run.wait(60s);
    EXPECT_FALSE(done.timedOut);
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_TRUE(logHas("Ferrovane stopped")) << readFile(log);
    // ... and so does the screen: the log follower is not cut off before the last line.
    EXPECT_TRUE(eventually([&] { return run.out().find("Ferrovane stopped") != std::string::npos; }, 10s))
        << run.out();
    // The log shown beside the console ended with it.
    EXPECT_TRUE(eventually([&] { return groupGone(group); }, 30s));
}

}  // namespace
}  // namespace ferrovane::testing
