// Stopping the console the way people do (Ctrl+C, a kill, a script that started it in the
// background): it stops as the service does, answers the scan that is coming in, and ends
// with exit code 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/intake_fixture.h"

namespace ferrovane::testing {
namespace {

// True when nothing takes connections on 127.0.0.1:25 any more (one attempt, no retry).
bool copierPortClosed() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(25);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused;
}

struct StopCase {
    const char* name;
    int signal;
    bool startedWithSIGINTIgnored;  // as a background job of a non-interactive shell
};
// Test names show the case's name, not its bytes (which would change from build to build).
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ConsoleStopTest : public IntakeTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void startConsole(const StopCase& c) {
        writeFile(data() / "config.json", "{\"port\": 25}");
        std::vector<std::string> argv{binaryPath(), "console"};
        if (c.startedWithSIGINTIgnored) {
            // The shell leaves SIGINT ignored, and exec keeps it that way.
            argv = {"/bin/sh", "-c", "trap '' INT; exec \"$0\" console", binaryPath()};
        }
        service = std::make_unique<Child>(argv, std::map<std::string, std::string>{{"NOTIFY_SOCKET", "<unset>"},
                                                                                  {"ProgramData", root.str()}});
        ASSERT_TRUE(eventually([&] { return logHas("Listening for the copier on port 25"); }, 60s)) << log();
    }

    void TearDown() override {}  // the console is meant to end here
};

TEST_P(ConsoleStopTest, StopsCleanly) {
    startConsole(GetParam());
    service->signal(GetParam().signal);
    Finished done = service->wait(30s);
    EXPECT_FALSE(done.timedOut) << "it did not stop";
    EXPECT_EQ(done.signal, 0) << "it was ended by the signal instead of stopping";
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_TRUE(logHas("Ferrovane stopped")) << log();
    EXPECT_EQ(done.out, "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleStopTest,
                         ::testing::Values(StopCase{"SIGINT", SIGINT, false}, StopCase{"SIGTERM", SIGTERM, false},
                                           StopCase{"SIGINTIgnoredByTheShell", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class ConsoleStopDuringScanTest : public IntakeTest {
protected:
    void TearDown() override {}
};

TEST_F(ConsoleStopDuringScanTest, TheScanComingInIsAnsweredBeforeItStops) {
    start();
    auto c = connect();
    EXPECT_EQ(c->cmd("EHLO printer").substr(0, 4), "250-");
    EXPECT_EQ(c->cmd("MAIL FROM:<copier@example.com>").substr(0, 3), "250");
    EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>").substr(0, 3), "250");
    EXPECT_EQ(c->cmd("DATA").substr(0, 3), "354");
    ASSERT_TRUE(c->send("Subject: half way\r\n\r\nfirst half\r\n"));

    service->signal(SIGINT);
    // The listener is shut once the stop has begun; the scan on the wire is still taken.
    ASSERT_TRUE(eventually(copierPortClosed, 30s)) << log();
    ASSERT_TRUE(c->send("second half\r\n.\r\n"));
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(c->reply(), "421 4.3.2 Service shutting down, try again later\r\n");
    EXPECT_TRUE(c->closedByServer());

    Finished done = service->wait(30s);
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_TRUE(logHas("Received a scan from 127.0.0.1 for desk@example.com")) << log();
    EXPECT_TRUE(logHas("Ferrovane stopped")) << log();
    auto kept = queue();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].eml.find("second half"), std::string::npos) << kept[0].eml;
}

TEST_F(ConsoleStopDuringScanTest, ACopierBetweenCommandsDoesNotHoldUpTheStop) {
    start();
    auto idle = connect();
    EXPECT_EQ(idle->cmd("EHLO printer").substr(0, 4), "250-");
    service->signal(SIGTERM);
    EXPECT_TRUE(idle->closedByServer(30s));
    Finished done = service->wait(30s);
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_TRUE(logHas("Ferrovane stopped")) << log();
}

}  // namespace
}  // namespace ferrovane::testing
