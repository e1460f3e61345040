// Running for real: in the foreground (console) and as the systemd service, with the
// notification socket played by the test.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace ferrovane::testing {
namespace {

using namespace std::chrono_literals;

// `data` is the folder passed as ProgramData, one level above the program's own. The log is read
// afresh on each call, so this can be polled through eventually() while the child writes.
bool logHas(const std::filesystem::path& data, const std::string& text) {
    return readFile(data / "ferrovane" / "log.txt").find(text) != std::string::npos;
}

std::map<std::string, std::string> consoleEnv(const TempDir& root) {
    return {{"NOTIFY_SOCKET", "<unset>"}, {"ProgramData", root.str()}};
}

TEST(ConsoleTest, StartsWithItsDataFolderAndKeepsRunning) {
    TempDir root;
    Child child({binaryPath(), "console"}, consoleEnv(root));
    EXPECT_TRUE(eventually([&] { return logHas(root.path(), "Ferrovane 0.2.1 started"); }, 30s))
        << readFile(root.path() / "ferrovane" / "log.txt");
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "ferrovane"));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "ferrovane" / "queue"));
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.out(), "");  // what happens goes to the log, not to the terminal
}

// The parameter is a label, not the file's content: the test builds the content from it, which
// keeps megabytes out of gtest's output.
class BrokenSettingsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BrokenSettingsTest, ConsoleStillStarts) {
    TempDir root;
    std::string content;
    if (GetParam() == "random") {
        // The fixed seed gives the same 65,536 bytes on each run, so a failure can be repeated.
        std::mt19937 gen(7);
        for (int i = 0; i < 64 * 1024; i++) content += static_cast<char>(gen() & 0xFF);
    } else if (GetParam() == "huge") {
        // Well-formed JSON whose webhook value is 10,485,760 characters long: this case tries
        // size, not syntax.
        content = "{\"port\": 25, \"webhook\": \"" + std::string(10 * 1024 * 1024, 'w') + "\"}";
    } else {
        content = std::string(100000, '[');  // nesting deep enough to exhaust a naive parser's stack
    }
    writeFile(root.path() / "ferrovane" / "config.json", content);
    Child child({binaryPath(), "console"}, consoleEnv(root));
    EXPECT_TRUE(eventually([&] { return logHas(root.path(), "Ferrovane 0.2.1 started"); }, 60s));
    // A second sign of life, a log line about the copier. The words also occur in "Couldn't listen
    // for the copier", so a port that can't be opened satisfies this as well.
    EXPECT_TRUE(eventually([&] { return logHas(root.path(), "the copier"); }, 60s));
    EXPECT_TRUE(child.running());
}

// "nested" has no branch of its own in the test: it takes the final else, as would a new label
// added here without one.
INSTANTIATE_TEST_SUITE_P(Files, BrokenSettingsTest, ::testing::Values("random", "huge", "nested"));

// A datagram socket in place of systemd's notification socket.
class NotifySocket {
public:
    // A constructor can't use gtest's fatal assertions, so failure is kept in bound_ and each test
    // asserts bound() before it starts a child.
    NotifySocket() {
        path_ = (dir_.path() / "notify").string();
        // Datagrams keep message boundaries, so one recv returns one notification. SOCK_CLOEXEC
        // closes this descriptor in the started programs, which reach the socket by its path.
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // Waits for a datagram that holds `line` among its lines; gives up after the time.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Polling in slices of 100 ms brings the loop back to the deadline check; a timeout
            // and an interrupted poll both just go round again.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string message(buf, static_cast<size_t>(n));
            // Kept across calls in order of arrival, so failure messages show the whole exchange.
            // A datagram read here is gone from the socket: waiting for STOPPING=1 first would
            // swallow READY=1, and a later wait for that would time out.
            received_ += message + "|";
            // The added newlines make only whole lines match, at either end of the message too:
            // "READY=1" followed by another line is found, "READY=10" is not.
            if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos) return true;
        }
        return false;
    }
    const std::string& received() const { return received_; }

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::string received_;
};

TEST(ServiceTest, ReportsReadyAndStopsCleanlyOnSIGTERM) {
    TempDir root;
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    // Arguments are ignored in service mode: this must run the service, not print the version.
    Child child(asStartedBySystemd({binaryPath(), "version"}),
                {{"NOTIFY_SOCKET", notify.path()}, {"ProgramData", root.str()}});
    ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << notify.received();
    EXPECT_TRUE(eventually([&] { return logHas(root.path(), "Ferrovane 0.2.1 started"); }, 30s));

    // Sent only after READY=1, so the stop is tried on a service that has finished starting.
    child.signal(SIGTERM);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 30s)) << notify.received();
    Finished done = child.wait(60s);
    EXPECT_FALSE(done.timedOut);
    // No ending signal and exit code 0 together show that the process handled SIGTERM and returned
    // by itself.
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.exitCode, 0);
    // Had the "version" argument been obeyed, "0.2.1" would stand here.
    EXPECT_EQ(done.out, "");
    EXPECT_TRUE(logHas(root.path(), "Ferrovane stopped"));
}

TEST(ServiceTest, SIGINTStopsItToo) {
    TempDir root;
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    Child child(asStartedBySystemd({binaryPath()}), {{"NOTIFY_SOCKET", notify.path()}, {"ProgramData", root.str()}});
    ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << notify.received();
    child.signal(SIGINT);
    Finished done = child.wait(60s);
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_TRUE(logHas(root.path(), "Ferrovane stopped"));
}

// NOTIFY_SOCKET and SYSTEMD_EXEC_PID are inherited by everything a unit's process starts:
// a command run from another notify-type unit (a management agent) or in a container runs
// as the command, and only the process systemd started itself is the service.
TEST(ServiceTest, OnlyTheProcessSystemdStartedIsTheService) {
    TempDir root;
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    struct Case {
        const char* what;
        bool notifySocket;
        std::string execPID;  // "self": the started program's own process id
    };
    // The first four cases offer the socket with an execPID that isn't the child's; the last has
    // the right process id but no socket. Neither variable is enough by itself.
    const Case cases[] = {
        {"without SYSTEMD_EXEC_PID (systemd before 248, or not set for us)", true, "<unset>"},
        {"the process id of the one that started it", true, std::to_string(getpid())},
        {"the process id 1", true, "1"},
        {"no number", true, "ferrovane"},
        {"its own process id without NOTIFY_SOCKET", false, "self"},
    };
    const std::string notRunning = "Ferrovane isn't running on this PC: its setup page didn't answer. Start the "
                                   "Ferrovane service, or reinstall.\n";
    for (const Case& c : cases) {
        // Declared as std::string so that the == comparisons below compare text, not pointers.
        for (const std::string command : {"version", "help", "status"}) {
            SCOPED_TRACE(std::string(c.what) + ": " + command);
            std::map<std::string, std::string> env = {{"NOTIFY_SOCKET", c.notifySocket ? notify.path() : "<unset>"},
                                                      {"ProgramData", root.str()}};
            std::vector<std::string> argv = {binaryPath(), command};
            if (c.execPID == "self") {
                argv = asStartedBySystemd(argv);
            } else {
                env["SYSTEMD_EXEC_PID"] = c.execPID;
            }
            // Taking itself for the service, it would run until stopped: the time limit ends that.
            Finished r = runProgram(argv, env, "", 15s);
            EXPECT_FALSE(r.timedOut);
            if (command == "version") {
                EXPECT_EQ(r.exitCode, 0);
                EXPECT_EQ(r.out, "0.2.1\n");
            } else if (command == "help") {
                EXPECT_EQ(r.exitCode, 0);
                // Only the first line is pinned: rfind with position 0 matches at the start or not
                // at all.
                EXPECT_EQ(r.out.rfind("Ferrovane 0.2.1: copier scan to email through Microsoft 365.\n", 0), 0u) << r.out;
            } else {
                EXPECT_EQ(r.exitCode, 3);
                EXPECT_EQ(r.out, notRunning);
            }
        }
    }
    // One look after all 15 runs (5 cases by 3 commands) is enough: a datagram from an earlier run
    // would still be queued in the socket. The empty received() then rules out other messages too,
    // not just READY=1.
    EXPECT_FALSE(notify.waitFor("READY=1", 100ms)) << notify.received();
    EXPECT_EQ(notify.received(), "");
}

TEST(ServiceTest, EmptyNotifySocketMeansNotAService) {
    TempDir root;
    Finished r = runFerrovane({"version"}, {{"NOTIFY_SOCKET", ""}, {"ProgramData", root.str()}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "0.2.1\n");
}

}  // namespace
}  // namespace ferrovane::testing
