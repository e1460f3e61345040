// Stops and restarts of the copier listener as people cause them: a new port or TLS setting
// from the setup page while a scan is coming in, and a stop while the page is open and a
// sign-in waits for its code.
#include <csignal>
#include <thread>

#include "e2e/setup_server_fixture.h"
#include "support/smtp_client.h"

namespace ferrovane::testing {
namespace {

// A copier half way through a scan on 127.0.0.1:25.
std::unique_ptr<SmtpClient> halfAScan() {
    auto c = std::make_unique<SmtpClient>("127.0.0.1", 25);
    EXPECT_TRUE(c->ok()) << c->error();
    EXPECT_EQ(c->reply().substr(0, 4), "220 ");
    EXPECT_EQ(c->cmd("EHLO printer").substr(0, 4), "250-");
    EXPECT_EQ(c->cmd("MAIL FROM:<copier@example.com>").substr(0, 3), "250");
    EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>").substr(0, 3), "250");
    EXPECT_EQ(c->cmd("DATA").substr(0, 3), "354");
    EXPECT_TRUE(c->send("Subject: half way\r\n\r\nfirst half\r\n"));
    return c;
}

bool takesConnections(int port) { return SmtpClient("127.0.0.1", port).ok(); }

struct RestartCase {
    const char* name;
    const char* path;
    const char* body;
    int port;       // the copier port afterwards
    bool newFirst;  // the new listener opens before the old one goes
};
// Test names show the case's name, not its bytes (which would change from build to build).
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class ListenerRestartTest : public SetupServerTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ListenerRestartTest, TheScanComingInIsAnswered) {
    const RestartCase& c = GetParam();
    signIn();
    start();
    auto copier = halfAScan();
    HttpReply changed;
    std::thread change([&] { changed = action(c.path, c.body); });
    // The old listener takes no new copiers; the scan on the wire is still taken.
    bool moving = eventually([&] { return c.newFirst ? takesConnections(c.port) : !takesConnections(25); }, 30s);
    ASSERT_TRUE(moving) << log();
    EXPECT_TRUE(copier->send("second half\r\n.\r\n"));
    EXPECT_EQ(copier->reply(), "250 2.0.0 OK: queued\r\n");
    change.join();
    EXPECT_EQ(changed.status, 200) << changed.raw;
    EXPECT_TRUE(eventually([&] { return takesConnections(c.port); }, 30s));
    EXPECT_EQ(logCount("Received a scan from 127.0.0.1 for desk@example.com"), 1u) << log();
}

INSTANTIATE_TEST_SUITE_P(Changes, ListenerRestartTest,
                         ::testing::Values(RestartCase{"NewPort", "/api/port", "{\"port\":587}", 587, true},
                                           RestartCase{"TLSTurnedOn", "/api/tls", "{\"on\":true}", 25, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads of the setup server and of a sign-in's poll still run when the stop comes: the
// process ends cleanly all the same (the sanitizer build shows any use of what is gone).
TEST_F(SetupServerTest, StopsCleanlyWhileThePagePollsAndASignInWaits) {
    ms->holdDeviceSignIns(true);
    start();
    ASSERT_EQ(action("/api/login/device").status, 200);
    ASSERT_TRUE(ms->waitFor(MsRoute::token, 1, 60s)) << log();
    // The page asks for the status and moves the copier port, over and over.
    Child page({pythonPath, "-c", R"(
import urllib.request
def call(path, body=None):
    req = urllib.request.Request('http://127.0.0.1:2526' + path, data=body,
                                 headers={'X-Ferrovane': '1', 'Content-Type': 'application/json'})
    try:
        urllib.request.urlopen(req, timeout=5).read()
    except Exception:
        pass
while True:
    for port in (587, 25):
        call('/api/status')
        call('/api/port', ('{"port": %d}' % port).encode())
)"});
    ASSERT_TRUE(eventually([&] { return logCount("Now listening on port 587") >= 2; }, 60s)) << log();

    service->signal(SIGTERM);
    Finished done = service->wait(30s);
    service.reset();
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(logCount("Ferrovane stopped"), 1u) << log();
    EXPECT_FALSE(takesConnections(25));
    EXPECT_FALSE(takesConnections(587));
}

}  // namespace
}  // namespace ferrovane::testing
