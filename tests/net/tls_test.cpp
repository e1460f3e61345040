/*
 * Runs TLS servers and clients against each other, or against raw bytes, over loopback TCP. Each
 * test takes a TcpPair, wraps one or both ends with tlsServer and tlsClient using the fixture's
 * contexts, and then calls handshake before exchanging data. Two TLS ends need two threads for the
 * handshake, because each waits for the other's messages. The failure tests leave the client as
 * plain TCP, so that it can stay silent, send something wrong or leave.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "net/tcp.h"
#include "net/testtls.h"
#include "net/tls.h"

namespace ferrovane::net {
namespace {

using namespace std::chrono_literals;

// A wrapper that counts the bytes passing, to show TLS runs over any Conn.
class CountingConn : public Conn {
public:
    explicit CountingConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
    Result<size_t> read(void* buf, size_t n) override {
        auto r = inner_->read(buf, n);
        // Only bytes that really passed are counted; a failed call adds nothing.
        if (r) in += *r;
        return r;
    }
    // Declaring write here would hide Conn's other overloads, such as the one taking a string,
    // were it not for the using line that follows.
    Result<size_t> write(const void* data, size_t n) override {
        auto r = inner_->write(data, n);
        if (r) out += *r;
        return r;
    }
    using Conn::write;
    Error close() override { return inner_->close(); }
    void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
    Address localAddr() const override { return inner_->localAddr(); }
    Address remoteAddr() const override { return inner_->remoteAddr(); }
    // Gives one layer down, still owned by this object. A chain of wrappers is followed step by
    // step: the TLS connection gives this wrapper, and this wrapper gives the TCP connection.
    Conn* underlying() override { return inner_.get(); }
    // Atomic because the server's handshake adds to them on another thread than the one that made
    // the object and reads them.
    std::atomic<size_t> in{0}, out{0};

private:
    std::unique_ptr<Conn> inner_;
};

struct TcpPair {
    std::unique_ptr<Listener> listener;
    std::unique_ptr<Conn> client, server;
    TcpPair() {
        listener = std::move(*listenTCP(0, "127.0.0.1"));
        client = std::move(*dialTCP("127.0.0.1", listener->addr().port));
        server = std::move(*listener->accept());
    }
};

class TlsTest : public ::testing::Test {
protected:
    // googletest builds the fixture anew for each test and destroys it after the test body. The
    // connections, which are given only raw context pointers, are therefore gone before the
    // contexts are released.
    std::shared_ptr<SSL_CTX> serverCtx = testing::selfSignedServerContext();
    std::shared_ptr<SSL_CTX> clientCtx = testing::trustingClientContext();
};

TEST_F(TlsTest, HandshakeAndEchoOverAWrapper) {
    TcpPair p;
    // Shared so that the test can still read the counts after handing the connection to tlsServer.
    auto counting = std::make_shared<CountingConn>(std::move(p.server));
    auto server = tlsServer(counting, serverCtx.get());
    // The certificate is issued to "ferrovane-test", but the client context verifies nothing, so
    // the handshake succeeds all the same.
    auto client = tlsClient(std::move(p.client), clientCtx.get(), "localhost");

    auto serverSide = std::async(std::launch::async, [&] { return server->handshake(); });
    Error ce = client->handshake();
    // The other side is collected before any assertion, so a failure reports on a handshake that
    // has ended at both ends.
    Error se = serverSide.get();
    ASSERT_TRUE(ce.empty()) << ce.text();
    ASSERT_TRUE(se.empty()) << se.text();
    EXPECT_FALSE(server->version().empty());
    EXPECT_GT(counting->in.load(), 0u);
    EXPECT_GT(counting->out.load(), 0u);
    EXPECT_EQ(server->underlying(), counting.get());

    ASSERT_TRUE(client->write(std::string("EHLO x\r\n")));
    char buf[64];
    auto r = server->read(buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(std::string(buf, *r), "EHLO x\r\n");

    // A close_notify from the client reads as an end of file.
    client->close();
    auto end = server->read(buf, sizeof buf);
    ASSERT_TRUE(end) << end.error().text();
    EXPECT_EQ(*end, 0u);
}

TEST_F(TlsTest, HandshakeHonoursTheDeadline) {
    TcpPair p;
    auto server = tlsServer(std::move(p.server), serverCtx.get());
    server->setDeadline(after(200ms));
    Error e = server->handshake();  // the client never says hello
    ASSERT_FALSE(e.empty());
    EXPECT_TRUE(e.is(ErrorKind::timeout)) << e.text();
    EXPECT_EQ(e.text(), "tls handshake: i/o timeout");
}

TEST_F(TlsTest, HandshakeFailureInOpenSSLsWords) {
    struct Case {
        const char* name;
        std::string clientBytes;
    };
    // The second string gives its length, 10, because it holds a zero byte: built from the pointer
    // alone it would stop after three bytes.
    const Case cases[] = {
        {"plain text", "EHLO copier\r\n"},
        {"a record that is no handshake", std::string("\x16\x03\x01\x00\x05hello", 10)},
    };
    for (const auto& c : cases) {
        TcpPair p;
        auto server = tlsServer(std::move(p.server), serverCtx.get());
        server->setDeadline(after(10s));
        // The bytes wait in the socket's buffer until the handshake reads them, so no second
        // thread is needed.
        ASSERT_TRUE(p.client->write(c.clientBytes));
        Error e = server->handshake();
        ASSERT_FALSE(e.empty()) << c.name;
        // A timeout here would mean the server sat waiting for more instead of rejecting what it
        // had been sent.
        EXPECT_FALSE(e.is(ErrorKind::timeout)) << c.name;
        EXPECT_EQ(e.text().rfind("tls: ", 0), 0u) << c.name << ": " << e.text();
        // A failed handshake stays failed.
        char b;
        EXPECT_FALSE(server->read(&b, 1)) << c.name;
    }
}

TEST_F(TlsTest, ClientThatLeavesMidHandshake) {
    TcpPair p;
    auto server = tlsServer(std::move(p.server), serverCtx.get());
    server->setDeadline(after(10s));
    p.client->close();
    Error e = server->handshake();
    ASSERT_FALSE(e.empty());
    // The server must notice that the client has gone, not wait out its 10 seconds. The exact
    // wording is left open.
    EXPECT_FALSE(e.is(ErrorKind::timeout)) << e.text();
}

TEST_F(TlsTest, ReadTimeoutCanBeResumedAndCloseInterrupts) {
    TcpPair p;
    auto server = tlsServer(std::move(p.server), serverCtx.get());
    auto client = tlsClient(std::move(p.client), clientCtx.get());
    auto hs = std::async(std::launch::async, [&] { return server->handshake(); });
    ASSERT_TRUE(client->handshake().empty());
    ASSERT_TRUE(hs.get().empty());

    char buf[16];
    server->setReadDeadline(after(100ms));
    auto r = server->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::timeout));

    // A read that timed out must not spoil the TLS session: once the deadline is lifted, the same
    // connection goes on and delivers the next data whole.
    server->setReadDeadline(std::nullopt);
    ASSERT_TRUE(client->write(std::string("after")));
    r = server->read(buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(std::string(buf, *r), "after");

    // The reading thread writes into the test's own buf, so the test must leave it alone until the
    // future is ready.
    auto reading = std::async(std::launch::async, [&] { return server->read(buf, sizeof buf); });
    ASSERT_EQ(reading.wait_for(200ms), std::future_status::timeout);
    server->close();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reading.get());
}

TEST_F(TlsTest, NoContextFailsAtHandshake) {
    TcpPair p;
    // Creating the connection with no context still gives an object, and the error appears only at
    // handshake. No deadline is set and the client stays silent, so the failure must come without
    // waiting for the peer.
    auto server = tlsServer(std::move(p.server), nullptr);
    Error e = server->handshake();
    EXPECT_FALSE(e.empty());
}

}  // namespace
}  // namespace ferrovane::net
