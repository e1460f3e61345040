/*
 * Exercises TCP listeners, dialled connections and their addresses over real loopback sockets.
 * Tests that need a connection build a Pair, which listens, dials and accepts in that order on one
 * thread, and then use its two ends as peers. Calls give a value or an error, and the kind of
 * error tells a passed deadline from a closed connection. To interrupt a blocked call, a test runs
 * it through std::async, sees that it is still waiting, then sets a deadline or closes the object
 * from its own thread and collects the result.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "net/tcp.h"

namespace ferrovane::net {
namespace {

using namespace std::chrono_literals;

// Tries a real listener on a free port; it is a temporary, so it is gone again once the answer is
// known.
bool hasIPv6Loopback() { return listenTCP(0, "::1").has_value(); }

// A listener on a free port with one connection made to it and accepted.
struct Pair {
    std::unique_ptr<Listener> listener;
    std::unique_ptr<Conn> client;
    std::unique_ptr<Conn> server;

    // With no listenHost the listener takes IPv4 and IPv6 clients alike. Failures throw because
    // googletest's ASSERT macros can't be used in a constructor.
    explicit Pair(const std::string& dialHost = "127.0.0.1", const std::string& listenHost = "") {
        auto l = listenTCP(0, listenHost);
        if (!l) throw std::runtime_error(l.error().text());
        listener = std::move(*l);
        // Dialling before accept doesn't deadlock, since the system completes the connection while
        // it waits in the listener's queue.
        auto c = dialTCP(dialHost, listener->addr().port, 10s);
        if (!c) throw std::runtime_error(c.error().text());
        client = std::move(*c);
        auto s = listener->accept();
        if (!s) throw std::runtime_error(s.error().text());
        server = std::move(*s);
    }
};

std::string readSome(Conn& c) {
    char buf[256];
    auto r = c.read(buf, sizeof buf);
    // The end of the stream gives "". An error comes back as text, so a failed comparison shows
    // its cause.
    return r ? std::string(buf, *r) : "error: " + r.error().text();
}

TEST(AddressTest, TextForms) {
    struct Case {
        std::vector<uint8_t> ip;
        int port;
        std::string ipText, text;
    };
    std::vector<uint8_t> mapped(16, 0);
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 192, mapped[13] = 168, mapped[14] = 1, mapped[15] = 20;
    std::vector<uint8_t> v6(16, 0);
    v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 1;
    const Case cases[] = {
        {{10, 0, 0, 5}, 25, "10.0.0.5", "10.0.0.5:25"},
        {mapped, 2525, "192.168.1.20", "192.168.1.20:2525"},
        {v6, 587, "fe80::1", "[fe80::1]:587"},
        {{}, 0, "", ":0"},
    };
    for (const auto& c : cases) {
        Address a{c.ip, c.port};
        EXPECT_EQ(a.ipText(), c.ipText);
        EXPECT_EQ(a.text(), c.text);
    }
}

TEST(TemporaryErrorTest, TellsPassingErrorsFromTheEnd) {
    EXPECT_TRUE(isTemporary(timeoutError()));
    // Running out of descriptors passes once some are closed, so accepting can go on later; a bad
    // descriptor, below, stays bad. The wrapping checks that the code is found beneath a prefix.
    EXPECT_TRUE(isTemporary(Error::wrap("accept: ", Error::fromErrno("", EMFILE))));
    EXPECT_FALSE(isTemporary(closedError()));
    EXPECT_FALSE(isTemporary(Error::fromErrno("accept: ", EBADF)));
    EXPECT_FALSE(isTemporary(Error("something else")));
}

TEST(TcpTest, DualStackListenerTakesIPv4AndIPv6Clients) {
    Pair v4("127.0.0.1");
    EXPECT_EQ(v4.server->remoteAddr().ipText(), "127.0.0.1");
    EXPECT_EQ(v4.server->remoteAddr().port, v4.client->localAddr().port);
    EXPECT_EQ(v4.server->localAddr().port, v4.listener->addr().port);
    // The IPv4 half has already been checked by now, so a machine without IPv6 skips only the
    // rest.
    if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    Pair v6("::1");
    EXPECT_EQ(v6.server->remoteAddr().ipText(), "::1");
    EXPECT_EQ(v6.server->remoteAddr().ip.size(), 16u);
}

TEST(TcpTest, ListenerOnOneAddressOnly) {
    Pair p("127.0.0.1", "127.0.0.1");
    EXPECT_EQ(p.listener->addr().ipText(), "127.0.0.1");
    auto other = dialTCP("127.0.0.2", p.listener->addr().port, 5s);
    EXPECT_FALSE(other) << "a listener on 127.0.0.1 must not take 127.0.0.2";
}

TEST(TcpTest, PortInUseIsAnError) {
    auto first = listenTCP(0);
    ASSERT_TRUE(first);
    // first must still be alive here, as it is what holds the port.
    auto second = listenTCP((*first)->addr().port);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrorKind::system));
    EXPECT_NE(second.error().text().find("bind"), std::string::npos) << second.error().text();
}

TEST(TcpTest, ReadsWritesAndEndOfFile) {
    Pair p;
    ASSERT_TRUE(p.client->write(std::string("hello")));
    EXPECT_EQ(readSome(*p.server), "hello");
    p.client->close();
    char c;
    auto r = p.server->read(&c, 1);
    ASSERT_TRUE(r) << r.error().text();
    // A clean end is a successful read of 0 bytes, not an error, so readers must check for the
    // count.
    EXPECT_EQ(*r, 0u);
}

TEST(TcpTest, ReadDeadlinePassesThenClears) {
    Pair p;
    p.server->setReadDeadline(after(100ms));
    char buf[8];
    auto r = p.server->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::timeout));
    // A passed deadline keeps failing at once, even with data waiting.
    ASSERT_TRUE(p.client->write(std::string("x")));
    EXPECT_FALSE(p.server->read(buf, sizeof buf));
    // The reads that failed took nothing from the connection, so the "x" sent meanwhile is still
    // there once the deadline is lifted.
    p.server->setReadDeadline(std::nullopt);
    EXPECT_EQ(readSome(*p.server), "x");
}

TEST(TcpTest, DeadlineFromAnotherThreadInterruptsABlockedRead) {
    Pair p;
    auto reading = std::async(std::launch::async, [&] {
        char buf[8];
        return p.server->read(buf, sizeof buf);
    });
    ASSERT_EQ(reading.wait_for(200ms), std::future_status::timeout) << "read must block";
    // A deadline of now has already passed, so it must wake the reader that is blocked and not
    // just apply to its next read.
    p.server->setReadDeadline(Clock::now());
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::timeout));
}

TEST(TcpTest, CloseFromAnotherThreadInterruptsABlockedRead) {
    Pair p;
    auto reading = std::async(std::launch::async, [&] {
        char buf[8];
        return p.server->read(buf, sizeof buf);
    });
    ASSERT_EQ(reading.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(p.server->close().empty());
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::closed));
    // The peer sees the end of the connection.
    char c;
    auto peer = p.client->read(&c, 1);
    // Depending on the system and timing, the peer may get an error or an orderly end; either
    // shows that the connection is over.
    EXPECT_TRUE(!peer || *peer == 0);
    EXPECT_TRUE(p.server->close().is(ErrorKind::closed)) << "a second close reports the closed connection";
}

TEST(TcpTest, WriteDeadlineWhenThePeerReadsNothing) {
    Pair p;
    p.server->setWriteDeadline(after(300ms));
    // Blocks of 1 MiB, at most 1000 of them, bound the loop at about 1 GiB if writes never stall.
    // The deadline is one moment set before the loop, not 300 ms for each write.
    std::string block(1 << 20, 'x');
    Result<size_t> r;
    for (int i = 0; i < 1000; ++i) {  // fills both socket buffers, then must time out
        r = p.server->write(block);
        if (!r) break;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::timeout));
}

TEST(TcpTest, ListenerCloseInterruptsAccept) {
    auto l = listenTCP(0, "127.0.0.1");
    ASSERT_TRUE(l);
    // Closing doesn't destroy the listener: l still owns it, so the reference stays good for the
    // later accept, which must report the closed state again.
    Listener& listener = **l;
    auto accepting = std::async(std::launch::async, [&] { return listener.accept(); });
    ASSERT_EQ(accepting.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(listener.close().empty());
    ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready);
    auto r = accepting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::closed));
    auto again = listener.accept();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::closed));
    EXPECT_EQ(again.error().text(), "use of closed network connection");
}

}  // namespace
}  // namespace ferrovane::net
