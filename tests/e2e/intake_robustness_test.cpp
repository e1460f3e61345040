// What a hostile or broken client can do to the copier port: the service stays up, stays
// bounded, and every scan it answered 250 for is kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <random>
#include <thread>

#include "e2e/intake_fixture.h"
#include "support/netns.h"

namespace ferrovane::testing {
namespace {

class RobustnessTest : public IntakeTest {
protected:
    // A scan delivered on a connection of its own; true when the server answered 250.
    bool deliver(const std::string& subject, const std::string& source = "") {
        auto c = connect(source);
        c->cmd("EHLO MFP-3F");
        c->cmd("MAIL FROM:<scanner@copier>");
        c->cmd("RCPT TO:<desk@example.com>");
        c->cmd("DATA");
        return c->cmd("Subject: " + subject + "\r\n\r\nscan\r\n.") == "250 2.0.0 OK: queued\r\n";
    }
    size_t kept(const std::string& subject) {
        size_t n = 0;
        for (const auto& s : queue()) n += s.eml == "Subject: " + subject + "\r\n\r\nscan\r\n";
        return n;
    }
};

TEST_F(RobustnessTest, RandomBytes) {
    start({.acceptTLS = true});
    std::mt19937 gen(1234);
    for (int i = 0; i < 40; i++) {
        SmtpClient c("127.0.0.1", 25);
        ASSERT_TRUE(c.ok());
        std::string junk(1 + gen() % 20000, '\0');
        for (auto& b : junk) b = static_cast<char>(gen() & 0xFF);
        if (i % 4 == 0) junk[0] = 0x16;  // looks like a TLS handshake
        if (i % 4 == 1) junk = "EHLO x\r\n" + junk;
        c.send(junk);
        if (i % 2 == 0) c.shutdownWrite();
        // Whatever it says back, it ends or is ended; never hangs on to the junk forever.
    }
    EXPECT_TRUE(deliver("after random bytes"));
    EXPECT_EQ(kept("after random bytes"), 1u);
}

TEST_F(RobustnessTest, TenMegabytesWithoutALineFeed) {
    start();
    {
        auto c = connect();
        // Far over the 64 KiB limit of a command line: refused once the limit is passed,
        // while the rest is still on its way (and may not all be taken), and other
        // copiers are served all along.
        std::thread writer([&] { c->send(std::string(10 << 20, 'A')); });
        EXPECT_EQ(c->reply(), "500 5.4.0 Too long line, closing connection\r\n");
        EXPECT_TRUE(deliver("meanwhile"));
        writer.join();
        c->close();
    }
    EXPECT_TRUE(deliver("afterwards"));
    EXPECT_EQ(kept("meanwhile"), 1u);
    EXPECT_EQ(kept("afterwards"), 1u);
}

TEST_F(RobustnessTest, AThousandConnectionsAtOnce) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2000 && files.rlim_max >= 2000) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    start();
    std::vector<std::unique_ptr<SmtpClient>> clients;
    for (int i = 0; i < 1000; i++) {
        clients.push_back(std::make_unique<SmtpClient>("127.0.0.1", 25));
        ASSERT_TRUE(clients.back()->ok()) << i << ": " << clients.back()->error();
    }
    const std::string busy = "421 4.7.0 Too many connections, try again later\r\n";
    int greeted = 0, refused = 0;
    for (int i = 0; i < 1000; i++) {
        std::string r = clients[i]->reply();
        if (i < 256) {
            EXPECT_EQ(r, greeting) << i;
        } else {
            EXPECT_EQ(r, busy) << i;
        }
        greeted += r == greeting;
        refused += r == busy;
        if (i >= 256) {
            EXPECT_TRUE(clients[i]->closedByServer(10s)) << i;
        }
    }
    EXPECT_EQ(greeted, 256);
    EXPECT_EQ(refused, 744);
    // The ones let in are served as usual.
    EXPECT_EQ(clients[0]->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
    EXPECT_EQ(clients[255]->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");

    // Refusals say nothing in the log.
    EXPECT_FALSE(logHas("The copier at")) << log();
    // Once they go, there is room again.
    clients.clear();
    EXPECT_TRUE(eventually(
        [&] {
            SmtpClient c("127.0.0.1", 25);
            return c.reply() == greeting;
        },
        60s));
    EXPECT_TRUE(deliver("after the crowd"));
}

TEST_F(RobustnessTest, HalfOpenTLSHandshakes) {
    start({.acceptTLS = true});
    // A TLS record header that promises 512 bytes of ClientHello, and ten of them.
    const std::string partial = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(5, 'x');
    std::vector<std::unique_ptr<SmtpClient>> stalled;
    for (int i = 0; i < 20; i++) {
        stalled.push_back(std::make_unique<SmtpClient>("127.0.0.1", 25, "127.0.0.2"));
        ASSERT_TRUE(stalled.back()->ok());
        stalled.back()->send(partial);
    }
    ASSERT_EQ(serverConnectionsFrom(25, "127.0.0.2"), 20) << "the service's side of them must be seen";
    // Stalled handshakes hold up nobody.
    Finished r = runProgram({swaks, "--server", "127.0.0.1:25", "--to", "desk@example.com", "--tlsc", "--header",
                             "Subject: during the handshakes"},
                            {}, "", 120s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(deliver("plain during the handshakes"));
    // When they give up, each is a failed handshake; one report for the copier. The count
    // is read once the service has closed every one of them (each is reported, or not,
    // before it is closed).
    stalled.clear();
    EXPECT_TRUE(eventually([&] { return serverConnectionsFrom(25, "127.0.0.2") == 0; }, 60s));
    EXPECT_TRUE(logHas("An SSL/TLS connection from the copier at 127.0.0.2 failed")) << log();
    EXPECT_EQ(logCount("An SSL/TLS connection from the copier at 127.0.0.2 failed"), 1u);
    EXPECT_EQ(queue().size(), 2u);
}

TEST_F(RobustnessTest, ServiceStopsPromptlyWithCopiersMidConversation) {
    // As the systemd service (its notification socket need not answer), so SIGTERM is a
    // stop request.
    writeFile(data() / "config.json", R"({"port": 25, "account": "scans@example.com", "accept_tls": true})");
    Child svc(asStartedBySystemd({binaryPath()}),
              {{"NOTIFY_SOCKET", (root.path() / "no-systemd").string()}, {"ProgramData", root.str()}});
    ASSERT_TRUE(eventually([&] { return logHas("Listening for the copier on port 25"); }, 60s)) << log();

    auto idle = connect();
    auto sending = connect();
    sending->cmd("EHLO MFP-3F");
    sending->cmd("MAIL FROM:<scanner@copier>");
    sending->cmd("RCPT TO:<desk@example.com>");
    EXPECT_EQ(sending->cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    sending->send("Subject: half a scan\r\n\r\n" + std::string(100000, 'x'));
    SmtpClient handshaking("127.0.0.1", 25);
    handshaking.send(std::string("\x16\x03\x01\x02\x00", 5));
    SmtpClient peeking("127.0.0.1", 25);

    svc.signal(SIGTERM);
    Finished done = svc.wait(60s);
    EXPECT_FALSE(done.timedOut);
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_TRUE(logHas("Ferrovane stopped")) << log();
    EXPECT_TRUE(idle->closedByServer(10s));
    EXPECT_TRUE(sending->closedByServer(10s));
    EXPECT_EQ(queueFiles(), 0u);  // the half scan was never answered 250, and is not kept
}

}  // namespace
}  // namespace ferrovane::testing
