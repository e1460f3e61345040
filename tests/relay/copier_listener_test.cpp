// The copier listener on its own, over a real loopback listener: hand-over, the bound on
// open connections, shutdown, and classification that never holds up the next copier.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/testtls.h"
#include "net/tls.h"
#include "relay/copier_listener.h"
#include "relay/diagnosis.h"
#include "relay/watched_conn.h"
#include "store/config.h"
#include "support/files.h"
#include "support/smtp_client.h"

namespace ferrovane::relay {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::eventually;
using ferrovane::testing::SmtpClient;

// Compared as a complete line. A 4xx reply is temporary in SMTP, so a refused copier may try
// again.
const std::string busy = "421 4.7.0 Too many connections, try again later\r\n";

class CopierListenerTest : public ::testing::Test {
protected:
    // The config and the reported problems outlive a single test, so both start afresh. data_ is a
    // member and so already exists when the config is loaded.
    void SetUp() override {
        store::resetConfigForTest();
        store::loadConfig();
        resetProblemsForTest();
    }
    void make(int max = maxCopierConnections, TLSConfig tls = nullptr) {
        // Port 0 lets the system pick a free port, which is read back below for the clients.
        auto tcp = net::listenTCP(0, "127.0.0.1");
        ASSERT_TRUE(tcp) << tcp.error().text();
        listener = newCopierListener(std::move(*tcp), std::move(tls), max);
        port = listener->addr().port;
    }
    // accept() on a thread of its own (the first call also starts accepting).
    std::future<Result<std::unique_ptr<net::Conn>>> acceptLater() {
        // A future from std::async waits in its destructor, so a test must let this accept end, by
        // a hand-over or by closing the listener, or it hangs.
        return std::async(std::launch::async, [this] { return listener->accept(); });
    }
    std::string log() const { return ferrovane::testing::readFile(data_.data() / "log.txt"); }

    ferrovane::testing::DataFolder data_;
    std::unique_ptr<copierListener> listener;
    int port = 0;
};

TEST_F(CopierListenerTest, PlainCopierIsHandedOverWatched) {
    make();
    auto next = acceptLater();
    SmtpClient client("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    auto conn = next.get();
    ASSERT_TRUE(conn) << conn.error().text();
    auto* w = dynamic_cast<watchedConn*>(conn->get());
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->plain());
    EXPECT_EQ(listener->open(), 1);
    (*conn)->write(std::string("220 hello\r\n"));
    EXPECT_EQ(client.line(), "220 hello\r\n");
    (*conn)->close();
    // The place is given back by the time close() returns, so no waiting is needed here.
    EXPECT_EQ(listener->open(), 0);
}

TEST_F(CopierListenerTest, FirstByteIsHandedOutFirst) {
    make();
    auto next = acceptLater();
    SmtpClient client("127.0.0.1", port);
    client.send("EHLO\r\n");  // before any greeting, as an impatient copier does
    auto conn = next.get();
    ASSERT_TRUE(conn);
    std::string got;
    char buf[64];
    // The peeked byte and the rest may come from separate reads, so the loop collects until the
    // line ends. A read of 0 means the stream is over and would otherwise repeat forever.
    while (got.find('\n') == std::string::npos) {
        auto r = (*conn)->read(buf, sizeof buf);
        ASSERT_TRUE(r && *r > 0);
        got.append(buf, *r);
    }
    // The peeked "E" comes first, then the rest as it was sent (the engine's command
    // reading repairs the whole line).
    EXPECT_EQ(got, "EHLO\r\n");
}

TEST_F(CopierListenerTest, TheBoundCountsConnectionsStillBeingClassified) {
    make(2);
    auto next = acceptLater();
    SmtpClient a("127.0.0.1", port), b("127.0.0.1", port);
    // Both must be counted before the third connects, or the third could take one of the two
    // places.
    ASSERT_TRUE(eventually([&] { return listener->open() == 2; }));
    // Both are still in their first-byte wait; a third is told to come back later.
    SmtpClient c("127.0.0.1", port);
    EXPECT_EQ(c.line(), busy);
    EXPECT_TRUE(c.closedByServer());
    EXPECT_EQ(listener->open(), 2);

    // One served by the engine still counts.
    auto first = next.get();
    ASSERT_TRUE(first);
    // The other silent client comes out here. Neither a nor b ever sends anything, so silence
    // alone must end in a hand-over.
    auto second = listener->accept();
    ASSERT_TRUE(second);
    SmtpClient d("127.0.0.1", port);
    EXPECT_EQ(d.line(), busy);

    // Its close frees a place.
    dynamic_cast<watchedConn&>(**first).setSentMail();  // no diagnosis wanted here
    (*first)->close();
    EXPECT_EQ(listener->open(), 1);
    auto third = acceptLater();
    SmtpClient e("127.0.0.1", port);
    e.send("EHLO x\r\n");
    auto conn = third.get();
    ASSERT_TRUE(conn) << conn.error().text();
    // The second connection is still held, and the new one has taken the place that the first gave
    // up.
    EXPECT_EQ(listener->open(), 2);
    EXPECT_EQ(log().find("The copier at"), std::string::npos) << "refusals and hand-overs say nothing";
}

// With a TLS context set, the first byte 0x16 sends the stalled client into a handshake that can't
// go on. The plain client connects after it and must still be the one that accept returns.
TEST_F(CopierListenerTest, StalledHandshakeHoldsUpNobody) {
    make(maxCopierConnections, ferrovane::testing::selfSignedServerContext());
    auto next = acceptLater();
    SmtpClient stalled("127.0.0.1", port);
    // The header announces 0x0200, or 512, bytes that never follow. The length is given because
    // the string ends in a zero byte.
    stalled.send(std::string("\x16\x03\x01\x02\x00", 5));  // a record header, and no record
    ASSERT_TRUE(eventually([&] { return listener->open() == 1; }));
    SmtpClient plain("127.0.0.1", port);
    plain.send("EHLO x\r\n");
    auto conn = next.get();
    ASSERT_TRUE(conn);
    // A TLS connection would come out as a TlsConn around the watched one, so finding watchedConn
    // on the outside shows this is the plain client.
    EXPECT_NE(dynamic_cast<watchedConn*>(conn->get()), nullptr);
    // The stalled one gives up when its copier goes: a failed handshake, reported.
    stalled.close();
    EXPECT_TRUE(eventually([&] { return log().find("An SSL/TLS connection from the copier at 127.0.0.1 failed (") != std::string::npos; }))
        << log();
}

TEST_F(CopierListenerTest, ImplicitTLSIsHandedOverEncrypted) {
    make(maxCopierConnections, ferrovane::testing::selfSignedServerContext());
    auto next = acceptLater();
    auto tcp = net::dialTCP("127.0.0.1", port);
    ASSERT_TRUE(tcp);
    auto ctx = ferrovane::testing::trustingClientContext();
    auto client = net::tlsClient(std::shared_ptr<net::Conn>(std::move(*tcp)), ctx.get());
    // The deadline bounds the handshake and the read below, so neither can block the test for good
    // if the listener goes silent.
    client->setDeadline(net::after(30s));
    // The client's half waits for the listener's answers, so it runs beside this thread, which
    // waits for the hand-over.
    std::thread hs([&] { EXPECT_TRUE(client->handshake().empty()); });
    auto conn = next.get();
    hs.join();
    ASSERT_TRUE(conn);
    auto* tls = dynamic_cast<net::TlsConn*>(conn->get());
    ASSERT_NE(tls, nullptr);
    ASSERT_TRUE(tls->handshakeDone());
    // The watched connection sits beneath the TLS layer, where it is still reachable and knows
    // that the visit isn't plain.
    auto* w = dynamic_cast<watchedConn*>(tls->underlying());
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->plain());
    (*conn)->write(std::string("220 secret\r\n"));
    char buf[32];
    auto r = client->read(buf, sizeof buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf, *r), "220 secret\r\n");
}

// No accept has run before the close, so this covers a listener that never began accepting.
TEST_F(CopierListenerTest, AcceptAfterCloseIsTheClosedError) {
    make();
    EXPECT_TRUE(listener->close().empty());
    auto r = listener->accept();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::closed));
    EXPECT_EQ(r.error().text(), "use of closed network connection");
    listener->close();  // again: harmless
}

// The copier has connected but sent nothing, so it is counted and not yet handed over. Closing the
// listener must end both the pending accept and that copier's connection, and log nothing about
// it.
TEST_F(CopierListenerTest, CloseEndsConnectionsNotYetHandedOverWithoutAWord) {
    make();
    auto next = acceptLater();
    SmtpClient waiting("127.0.0.1", port);
    ASSERT_TRUE(eventually([&] { return listener->open() == 1; }));
    listener->close();
    auto r = next.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::closed));
    EXPECT_TRUE(waiting.closedByServer());
    // The count may fall a little after accept has returned, hence the wait.
    EXPECT_TRUE(eventually([&] { return listener->open() == 0; }));
    EXPECT_EQ(log().find("The copier at"), std::string::npos) << log();
}

TEST_F(CopierListenerTest, CopierGoneBeforeItsFirstByteIsDroppedSilently) {
    make();
    auto next = acceptLater();
    {
        // The inner scope ends this client, so its connection closes before a single byte was
        // sent.
        SmtpClient gone("127.0.0.1", port);
        ASSERT_TRUE(gone.ok());
    }
    EXPECT_TRUE(eventually([&] { return listener->open() == 0; }));
    listener->close();
    // The accept had been pending all along. Its error after the close shows that the vanished
    // copier was never handed over.
    EXPECT_FALSE(next.get());
    EXPECT_EQ(log().find("The copier at"), std::string::npos) << log();
}

}  // namespace
}  // namespace ferrovane::relay
