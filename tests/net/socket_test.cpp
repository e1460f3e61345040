// The platform's sockets on their own, through their interface and standard C++ only, so the
// same cases run on Linux and on Windows.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "platform/socket.h"

namespace ferrovane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Closes its socket when it goes.
struct Owned {
    // The destructor hands this value to closeSocket as it stands, so setting it back to noSocket
    // is how a test gives up a handle it has closed itself.
    SocketHandle s = noSocket;
    Owned() = default;
    explicit Owned(SocketHandle h) : s(h) {}
    // A copy would close the same handle twice, and by then the system may have given that number
    // to another socket. Deleting the copies also leaves no move, so a Pair can't be copied or
    // moved either.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { closeSocket(s); }
};

std::vector<uint8_t> loopback(Family f) { return *parseIP(f == Family::ipv6 ? "::1" : "127.0.0.1"); }

// A listening socket on a free loopback port; noSocket where the system lacks the family.
SocketHandle listening(Family f) {
    auto s = openTCP(f);
    if (!s) return noSocket;
    // Port 0 lets the system choose a free port, which callers read back with localEndpoint. An
    // Error tests true when there is a failure; the raw handle has no owner yet, so it is closed
    // by hand here.
    if (listenOn(*s, {loopback(f), 0})) {
        closeSocket(*s);
        return noSocket;
    }
    return *s;
}

// A listener, a client connected to it and the server's side of that connection.
struct Pair {
    // If the constructor throws halfway, the members already built are still destroyed, and
    // whatever sockets they hold by then are closed.
    Owned listener, client, server;

    explicit Pair(Family f = Family::ipv4) : listener(listening(f)) {
        // Leaves client and server at noSocket. Tests that may run without the family must ask
        // made() before using them.
        if (listener.s == noSocket) return;
        auto c = openTCP(f);
        if (!c) throw std::runtime_error(c.error().text());
        client.s = *c;
        // One thread is enough: the system completes the connection in the listener's queue,
        // before acceptNext is called.
        auto connected = connectWithin(client.s, localEndpoint(listener.s), Clock::now() + 10s);
        // There are two layers to check: the call may fail, or it may succeed and still report
        // something other than ready, such as a passed deadline.
        if (!connected || *connected != Wait::ready) throw std::runtime_error("no connection over the loopback");
        auto ready = waitFor(listener.s, Ready::toRead, nullptr, Clock::now() + 10s);
        if (!ready || *ready != Wait::ready) throw std::runtime_error("the listener saw no client");
        auto s = acceptNext(listener.s);
        // An error, no client waiting and an accepted socket are three different answers, hence
        // the two tests here and the double dereference below.
        if (!s || !*s) throw std::runtime_error("no client to accept");
        server.s = **s;
        setUpConnection(server.s);
        setUpConnection(client.s);
    }
    bool made() const { return listener.s != noSocket; }
};

// What one receive gives once the socket is ready.
std::string receiveOnce(SocketHandle s) {
    auto ready = waitFor(s, Ready::toRead, nullptr, Clock::now() + 10s);
    if (!ready || *ready != Wait::ready) return "<not ready>";
    char buf[64];
    auto got = receive(s, buf, sizeof buf);
    if (!got) return "<" + got.error().text() + ">";
    // An empty inner value means nothing was there to read, while a count of 0 is the end of the
    // stream and comes back as "". The bracketed texts keep failures apart from both.
    if (!*got) return "<would block>";
    return std::string(buf, **got);
}

TEST(SocketTest, ReadsAndWritesNumericAddresses) {
    struct Case {
        std::string text;
        std::vector<uint8_t> ip;
    };
    std::vector<uint8_t> v6(16, 0);
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
    std::vector<uint8_t> mapped(16, 0);
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 10, mapped[15] = 5;
    const Case cases[] = {
        {"192.0.2.1", {192, 0, 2, 1}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"2001:db8::1", v6},
        {"::ffff:10.0.0.5", mapped},
        {"::", std::vector<uint8_t>(16, 0)},
    };
    for (const auto& c : cases) {
        auto ip = parseIP(c.text);
        ASSERT_TRUE(ip) << c.text;
        EXPECT_EQ(*ip, c.ip) << c.text;
        // The same table is used in both directions, so each text must be the exact form ipText
        // writes and not merely one that parseIP accepts.
        EXPECT_EQ(ipText(c.ip), c.text);
    }
    // Near misses: too few parts, a part above 255, URL brackets, a trailing space and a second
    // "::". Host names are refused too, so nothing is looked up.
    for (const char* notAnAddress : {"", "localhost", "1.2.3", "256.1.1.1", "[::1]", "1.2.3.4 ", "::1::2"})
        EXPECT_FALSE(parseIP(notAnAddress)) << notAnAddress;
    // Three bytes are neither an IPv4 nor an IPv6 address, and give empty text instead of an
    // error.
    EXPECT_EQ(ipText({1, 2, 3}), "");
}

TEST(SocketTest, ConnectsOverTheLoopbackAndTellsBothEnds) {
    for (Family f : {Family::ipv4, Family::ipv6}) {
        Pair p(f);
        if (!p.made()) {
            // Only IPv6 may be absent; a machine without an IPv4 loopback fails the test.
            EXPECT_EQ(f, Family::ipv6) << "no IPv4 loopback";
            continue;
        }
        Endpoint at = localEndpoint(p.listener.s);
        EXPECT_EQ(at.ip, loopback(f));
        EXPECT_NE(at.port, 0);
        // An accepted socket keeps the listener's port. The client's own port is chosen by the
        // system, so it can only be compared with what the server sees as its peer.
        EXPECT_EQ(localEndpoint(p.server.s).port, at.port);
        EXPECT_EQ(peerEndpoint(p.server.s).ip, loopback(f));
        EXPECT_EQ(peerEndpoint(p.server.s).port, localEndpoint(p.client.s).port);
        EXPECT_EQ(peerEndpoint(p.client.s).port, at.port);

        auto sent = send(p.client.s, "hello", 5);
        ASSERT_TRUE(sent && *sent) << (sent ? "would block" : sent.error().text());
        EXPECT_EQ(**sent, 5u);
        EXPECT_EQ(receiveOnce(p.server.s), "hello");
        // The end of what the client sends reads as an end of file; the other way stays open.
        EXPECT_FALSE(shutdownSocket(p.client.s, Shutdown::write));
        // Here "" stands for the end of the stream: had nothing arrived, receiveOnce would have
        // given "<not ready>".
        EXPECT_EQ(receiveOnce(p.server.s), "");
        ASSERT_TRUE(send(p.server.s, "bye", 3));
        EXPECT_EQ(receiveOnce(p.client.s), "bye");
    }
}

TEST(SocketTest, AWakeEndsAWaitThatWouldHaveLastedForEver) {
    Pair p;
    Waker waker;
    ASSERT_TRUE(waker.open());
    // With no deadline, only data or the waker can end this wait. The future is declared after p
    // and waker, so its destructor, which joins the thread, runs while both still exist.
    auto waiting = std::async(std::launch::async, [&] { return waitFor(p.server.s, Ready::toRead, &waker, std::nullopt); });
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "nothing was sent: the wait must go on";
    waker.wake();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto r = waiting.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, Wait::woken);
}

TEST(SocketTest, WakesBeforeTheWaitAreKeptAsOne) {
    Waker waker;
    ASSERT_TRUE(waker.open());
    waker.wake();
    waker.wake();
    waker.wake();
    // With noSocket the waker is the only thing waited on.
    auto first = waitFor(noSocket, Ready::toRead, &waker, Clock::now() + 10s);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, Wait::woken);
    // Were the three wakes counted one by one, this wait would end as woken at once instead of
    // lasting its 100 ms.
    auto second = waitFor(noSocket, Ready::toRead, &waker, Clock::now() + 100ms);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, Wait::timedOut) << "the first wait used up every wake before it";
}

TEST(SocketTest, WaitsEndAtTheirDeadline) {
    Pair p;
    char buf[8];
    auto idle = receive(p.server.s, buf, sizeof buf);
    ASSERT_TRUE(idle) << idle.error().text();
    EXPECT_FALSE(*idle) << "nothing was sent: a receive must say it would block";

    // Left unopened on purpose: such a waker must be passed over, neither failing the wait nor
    // ending it early.
    Waker unopened;
    struct Case {
        const char* what;
        SocketHandle s;
        Waker* waker;
        Deadline deadline;
    };
    const Case cases[] = {
        {"an idle connection", p.server.s, nullptr, Clock::now() + 100ms},
        {"a waker that is not open", p.server.s, &unopened, Clock::now() + 100ms},
        {"no socket", noSocket, &unopened, Clock::now() + 100ms},
        {"a deadline already passed", p.server.s, nullptr, Clock::now() - 1s},
    };
    for (const auto& c : cases) {
        auto r = waitFor(c.s, Ready::toRead, c.waker, c.deadline);
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        EXPECT_EQ(*r, Wait::timedOut) << c.what;
        EXPECT_GE(Clock::now(), *c.deadline) << c.what << ": ended before its deadline";
    }
}

// The codes callers test are errno values on every system.
TEST(SocketTest, FailuresCarryTheSystemsWordsAndAnErrnoCode) {
    Owned first(listening(Family::ipv4));
    ASSERT_NE(first.s, noSocket);
    Endpoint taken = localEndpoint(first.s);

    auto second = openTCP(Family::ipv4);
    ASSERT_TRUE(second) << second.error().text();
    Owned secondOwned(*second);
    Error inUse = listenOn(*second, taken);
    ASSERT_TRUE(inUse) << "a second listener took a port in use";
    // find looks through the wrapping for the system's own error, so callers can test its code
    // whatever prefix was put in front.
    const Error* sys = inUse.find(ErrorKind::system);
    ASSERT_NE(sys, nullptr) << inUse.text();
    EXPECT_EQ(sys->code(), EADDRINUSE) << inUse.text();
    EXPECT_EQ(inUse.text(), "bind: " + sys->text());
    EXPECT_FALSE(sys->text().empty());

    // A port nobody listens on refuses at once rather than leaving the dialer to its deadline.
    Endpoint freed = taken;
    closeSocket(first.s);
    // Without this the destructor would close the old handle number again, which may belong to the
    // dialer opened next.
    first.s = noSocket;
    auto dialer = openTCP(Family::ipv4);
    ASSERT_TRUE(dialer) << dialer.error().text();
    Owned dialerOwned(*dialer);
    // The deadline is far off so that a refusal can't be confused with it. Running out of time
    // would come back as a value, not an error, and so fail the assertion below.
    auto refused = connectWithin(*dialer, freed, Clock::now() + 60s);
    ASSERT_FALSE(refused) << "connected to a port nobody listens on, or waited out the deadline";
    const Error* why = refused.error().find(ErrorKind::system);
    ASSERT_NE(why, nullptr) << refused.error().text();
    EXPECT_EQ(why->code(), ECONNREFUSED) << refused.error().text();
    // rfind with position 0 looks only at the start, so this checks that the text begins with
    // "connect: ".
    EXPECT_EQ(refused.error().text().rfind("connect: ", 0), 0u) << refused.error().text();
}

}  // namespace
}  // namespace ferrovane::platform
