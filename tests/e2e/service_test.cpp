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
#include <random>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace ferrovane::testing {
namespace {

using namespace std::chrono_literals;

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

class BrokenSettingsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BrokenSettingsTest, ConsoleStillStarts) {
    TempDir root;
    std::string content;
    if (GetParam() == "random") {
        std::mt19937 gen(7);
        for (int i = 0; i < 64 * 1024; i++) content += static_cast<char>(gen() & 0xFF);
    } else if (GetParam() == "huge") {
        content = "{\"port\": 25, \"webhook\": \"" + std::string(10 * 1024 * 1024, 'w') + "\"}";
    } else {
        content = std::string(100000, '[');  // nesting deep enough to exhaust a naive parser's stack
    }
    writeFile(root.path() / "ferrovane" / "config.json", content);
    Child child({binaryPath(), "console"}, consoleEnv(root));
    EXPECT_TRUE(eventually([&] { return logHas(root.path(), "Ferrovane 0.2.1 started"); }, 60s));
    EXPECT_TRUE(eventually([&] { return logHas(root.path(), "the copier"); }, 60s));
    EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenSettingsTest, ::testing::Values("random", "huge", "nested"));

// A datagram socket in place of systemd's notification socket.
class NotifySocket {
public:
    NotifySocket() {
        path_ = (dir_.path() / "notify").string();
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
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string message(buf, static_cast<size_t>(n));
            received_ += message + "|";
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
    Child child({binaryPath(), "version"}, {{"NOTIFY_SOCKET", notify.path()}, {"ProgramData", root.str()}});
    ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << notify.received();
    EXPECT_TRUE(eventually([&] { return logHas(root.path(), "Ferrovane 0.2.1 started"); }, 30s));

    child.signal(SIGTERM);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 30s)) << notify.received();
    Finished done = child.wait(60s);
    EXPECT_FALSE(done.timedOut);
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(done.out, "");
    EXPECT_TRUE(logHas(root.path(), "Ferrovane stopped"));
}

TEST(ServiceTest, SIGINTStopsItToo) {
    TempDir root;
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    Child child({binaryPath()}, {{"NOTIFY_SOCKET", notify.path()}, {"ProgramData", root.str()}});
    ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << notify.received();
    child.signal(SIGINT);
    Finished done = child.wait(60s);
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_TRUE(logHas(root.path(), "Ferrovane stopped"));
}

TEST(ServiceTest, EmptyNotifySocketMeansNotAService) {
    TempDir root;
    Finished r = runFerrovane({"version"}, {{"NOTIFY_SOCKET", ""}, {"ProgramData", root.str()}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "0.2.1\n");
}

}  // namespace
}  // namespace ferrovane::testing
