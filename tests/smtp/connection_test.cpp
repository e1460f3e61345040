// The life of connections: line and time limits, STARTTLS, the connection limit, closing
// the server, listeners of our own, and input that is not SMTP at all.

#include <deque>
#include <random>

#include "net/testtls.h"
#include "smtp/harness.h"

namespace ferrovane::smtp::testing {
namespace {

// Opens real loopback connections to a server running on another thread and checks how each one
// ends: by a limit, a time-out, a failed handshake, QUIT, or the server stopping. A test sets
// options first, then calls start(), or startWith() to put a listener of its own under the server,
// and then talks through Client objects. What the client sees is compared with what the server
// side noted in record. The OwnListener further down adds a view of single writes and read
// deadlines, and lets a test make accept() fail. State that the server's threads also touch is
// read under a lock or after a join.
class ConnectionTest : public ServerTest {};

TEST_F(ConnectionTest, LineLengthLimitIsExact) {
    options.maxLineLength = 64;
    start();
    auto c = connect();
    // Exactly 64 characters pass and 65 do not, so the CRLF that cmd() sends after them does not
    // count towards the limit.
    std::string verb(64, 'X');
    EXPECT_EQ(c->cmd(verb), "500 5.5.2 Syntax errors, " + verb + " command unrecognized\r\n");
    EXPECT_EQ(c->cmd(verb + "X"), "500 5.4.0 Too long line, closing connection\r\n");
    EXPECT_TRUE(c->closedByServer());
}

TEST_F(ConnectionTest, TenMegabyteLineWithoutLineFeed) {
    options.maxLineLength = 2000;
    start();
    auto c = connect();
    // The server stops reading after the limit; the client may not get all of it written.
    std::thread writer([&] {
        // 10 << 20 is 10,485,760 bytes against a limit of 2000. The write may block once the
        // server stops reading, so it runs beside the thread that waits for the reply, and its
        // deadline makes sure that the join below returns.
        std::string junk(10 << 20, 'A');
        c->conn().setWriteDeadline(net::after(30s));
        (void)c->conn().write(junk);
    });
    EXPECT_EQ(c->reply(), "500 5.4.0 Too long line, closing connection\r\n");
    EXPECT_TRUE(c->closedByServer());
    writer.join();
}

TEST_F(ConnectionTest, LongLineUnderAHugeLimitEndsByTheIdleTimeout) {
    // The 10,485,760 bytes sent stay far below this, so the length check does not fire. Without a
    // line feed no command is ever complete, which leaves the read timeout to end the connection.
    options.maxLineLength = 63963136;  // a huge limit: the line is held, not refused
    options.readTimeout = 3s;
    start();
    auto c = connect();
    // On a busy machine the limit may pass before all of it is through: that is fine too.
    std::thread writer([&] {
        c->conn().setWriteDeadline(net::after(30s));
        (void)c->conn().write(std::string(10 << 20, 'A'));
    });
    EXPECT_EQ(c->reply(), "421 4.4.2 Idle timeout, bye bye\r\n");
    EXPECT_TRUE(c->closedByServer());
    writer.join();
}

TEST_F(ConnectionTest, IdleTimeout) {
    options.readTimeout = 300ms;
    start();
    auto c = connect();
    EXPECT_EQ(c->reply(), "421 4.4.2 Idle timeout, bye bye\r\n");
    EXPECT_TRUE(c->closedByServer());
}

TEST_F(ConnectionTest, StartTLSUpgradesAndStartsOver) {
    auto serverCtx = ferrovane::testing::selfSignedServerContext();
    auto clientCtx = ferrovane::testing::trustingClientContext();
    options.tls = serverCtx;
    // This is what keeps AUTH out of the first EHLO reply; the second one, under TLS, must list
    // it.
    options.allowInsecureAuth = false;
    start();
    auto c = connect();
    std::string ehlo = c->cmd("EHLO copier");
    EXPECT_NE(ehlo.find("250-CHUNKING\r\n250-STARTTLS\r\n250-SIZE 1000\r\n"), std::string::npos) << ehlo;
    EXPECT_EQ(ehlo.find("AUTH"), std::string::npos) << "no AUTH in the clear";
    c->cmd("MAIL FROM:<>");
    // Plain text sent right after STARTTLS must not pass as protected input.
    c->send("STARTTLS\r\nNOOP\r\n");
    // Just one reply comes back in the clear. Had the NOOP been kept, its 250 would be the first
    // reply under TLS and the MAIL check below would read that instead of the 502.
    EXPECT_EQ(c->reply(), "220 2.0.0 Ready to start TLS\r\n");
    Error e = c->startTLS(clientCtx.get());
    ASSERT_TRUE(e.empty()) << e.text();

    // The greeting given before the handshake no longer counts, nor does the MAIL that was open
    // then.
    EXPECT_EQ(c->cmd("MAIL FROM:<>"), "502 5.5.1 Please introduce yourself first.\r\n");
    ehlo = c->cmd("EHLO copier");
    EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos) << ehlo;
    EXPECT_NE(ehlo.find("250-AUTH PLAIN LOGIN\r\n"), std::string::npos) << ehlo;
    EXPECT_EQ(c->cmd("STARTTLS"), "502 5.5.1 Already running in TLS\r\n");
    EXPECT_EQ(c->cmd("AUTH PLAIN AHUAcA=="), "235 2.0.0 Authentication succeeded\r\n");
    c->cmd("MAIL FROM:<scan@copier>");
    c->cmd("RCPT TO:<desk@example.com>");
    c->cmd("DATA");
    c->send("over TLS\r\n.\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    EXPECT_TRUE(c->closedByServer());

    ASSERT_EQ(record.messageList().size(), 1u);
    EXPECT_EQ(record.messageList()[0].body, "over TLS\r\n");
    // The session from before STARTTLS ended before the new one began.
    std::vector<std::string> want = {"session copier", "mail ", "logout", "session copier", "auth PLAIN /u/p",
                                     "mail scan@copier", "rcpt desk@example.com", "reset", "logout"};
    // "mail " with nothing after it is the empty sender from before the handshake. The MAIL
    // refused under TLS leaves no event, so "session copier" follows the first logout directly.
    EXPECT_EQ(record.eventList(), want);
    std::lock_guard lock(record.mu);
    EXPECT_EQ(record.encrypted, (std::vector<bool>{false, true}));
    EXPECT_EQ(record.layers, (std::vector<std::string>{"tcp", "tls>tcp"}));
}

TEST_F(ConnectionTest, FailedHandshakeEndsTheConnection) {
    options.tls = ferrovane::testing::selfSignedServerContext();
    std::vector<std::string> logged;
    std::mutex logMu;
    // Called on a thread of the server, so the list is shared and needs the mutex here and in the
    // checks below.
    options.errorLog = [&](const std::string& s) {
        std::lock_guard lock(logMu);
        logged.push_back(s);
    };
    start();
    auto c = connect();
    c->cmd("EHLO x");
    EXPECT_EQ(c->cmd("STARTTLS"), "220 2.0.0 Ready to start TLS\r\n");
    c->send("this is not TLS\r\n");
    EXPECT_TRUE(c->closedByServer());
    // The client can see the connection close before the error has been logged, so the test waits
    // for the entry before it reads logged[0].
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(logMu);
        return !logged.empty();
    }));
    std::lock_guard lock(logMu);
    EXPECT_NE(logged[0].find("TLS handshake"), std::string::npos) << logged[0];
}

TEST_F(ConnectionTest, ConnectionLimit) {
    options.maxConnections = 2;
    start();
    auto a = connect();
    auto b = connect();
    {
        // A bare Client, because the refusal arrives in place of the greeting that connect() has
        // already read when it returns.
        Client extra(port);
        EXPECT_EQ(extra.reply(), "421 4.7.0 Too many connections, try again later\r\n");
        EXPECT_TRUE(extra.closedByServer());
    }
    EXPECT_EQ(a->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n") << "the others are untouched";
    a->cmd("QUIT");
    // The server lowers its count a little after it has answered QUIT. Without the wait the next
    // connect() could still meet the full limit.
    ASSERT_TRUE(eventually([&] { return server->connections() == 1; }));
    auto again = connect();
    EXPECT_EQ(again->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
}

TEST_F(ConnectionTest, CloseEndsServingAndEveryConnection) {
    start();
    auto a = connect();
    auto b = connect();
    b->cmd("EHLO x");
    ASSERT_TRUE(eventually([&] { return server->connections() == 2; }));
    server->close();
    EXPECT_TRUE(a->closedByServer());
    EXPECT_TRUE(b->closedByServer());
    // served is written by the serving thread, so it may be read only after this join.
    serving.join();
    EXPECT_TRUE(served.is(ErrorKind::closed)) << served.text();
    // Only b sent EHLO and so opened a session; a was merely connected and adds no logout.
    EXPECT_EQ(record.count("logout"), 1) << "the open session ends with the connection";
    auto late = net::dialTCP("127.0.0.1", port, 5s);
    EXPECT_FALSE(late) << "nothing listens any more";
    // Serving again after close returns at once.
    auto l = net::listenTCP(0, "127.0.0.1");
    ASSERT_TRUE(l);
    // The listener is new and works, so the closed error can come only from the server, which
    // stays closed for good.
    EXPECT_TRUE(server->serve(**l).is(ErrorKind::closed));
}

TEST_F(ConnectionTest, ShutdownAnswersTheMessagesComingInAndLetsTheIdleGo) {
    start();
    auto idle = connect();
    idle->cmd("EHLO x");
    auto data = connect();
    data->cmd("EHLO x");
    data->cmd("MAIL FROM:<scan@copier>");
    data->cmd("RCPT TO:<desk@example.com>");
    EXPECT_EQ(data->cmd("DATA").substr(0, 4), "354 ");
    data->send("first half\r\n");
    auto chunks = connect();
    chunks->cmd("EHLO x");
    chunks->cmd("MAIL FROM:<scan@copier>");
    chunks->cmd("RCPT TO:<desk@example.com>");
    // The count covers "chunk " with its space, six bytes, and no CRLF follows a chunk. Without
    // LAST the message stays open, so shutdown must wait for it.
    chunks->send("BDAT 6\r\nchunk ");
    EXPECT_EQ(chunks->reply(), "250 2.0.0 Continue\r\n");
    ASSERT_TRUE(eventually([&] { return server->connections() == 3; }));

    // shutdown() blocks until the messages are in or the 60 seconds are over, so it needs a thread
    // of its own while this one finishes sending.
    std::thread stopping([&] { server->shutdown(60s); });
    EXPECT_TRUE(idle->closedByServer());
    // Nothing new is taken once the stop began.
    EXPECT_TRUE(eventually([&] { return !net::dialTCP("127.0.0.1", port, 5s); }));
    data->send("second half\r\n.\r\n");
    // The message is answered before the 421, so the sender knows that it was taken and need not
    // send it again.
    EXPECT_EQ(data->reply(), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(data->reply(), "421 4.3.2 Service shutting down, try again later\r\n");
    EXPECT_TRUE(data->closedByServer());
    chunks->send("BDAT 3 LAST\r\ntwo");
    EXPECT_EQ(chunks->reply(), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(chunks->reply(), "421 4.3.2 Service shutting down, try again later\r\n");
    EXPECT_TRUE(chunks->closedByServer());
    stopping.join();

    auto messages = record.messageList();
    ASSERT_EQ(messages.size(), 2u);
    // The order is fixed, because the last chunk is sent only after the DATA message has been
    // answered.
    EXPECT_EQ(messages[0].body, "first half\r\nsecond half\r\n");
    EXPECT_EQ(messages[1].body, "chunk two");
}

TEST_F(ConnectionTest, ShutdownCutsOffAMessageStillComingAfterTheGrace) {
    start();
    auto c = connect();
    c->cmd("EHLO x");
    c->cmd("MAIL FROM:<scan@copier>");
    c->cmd("RCPT TO:<desk@example.com>");
    EXPECT_EQ(c->cmd("DATA").substr(0, 4), "354 ");
    c->send("a copier that stalls\r\n");
    ASSERT_TRUE(eventually([&] { return server->connections() == 1; }));
    server->shutdown(200ms);  // returns once the grace is over and the rest is closed
    EXPECT_TRUE(c->closedByServer());
    serving.join();
    // The half message is dropped and not handed on as if it were whole.
    EXPECT_TRUE(record.messageList().empty());
}

// A listener of our own, the way a wrapping listener sits between TCP and the server: it
// hands out connections that record every write, or TLS connections it has already
// completed, and it can be told to fail.
class OwnListener : public net::Listener {
public:
    // Every write of one connection; outlives the connection.
    struct WriteLog {
        // Guards both fields below: the server's thread fills them while the test reads copies
        // through list() and lastReadDeadline().
        std::mutex mu;
        std::vector<std::string> writes;
        net::Clock::time_point readDeadline{};  // the latest one set, none: the epoch
        std::vector<std::string> list() {
            std::lock_guard lock(mu);
            return writes;
        }
        net::Clock::time_point lastReadDeadline() {
            std::lock_guard lock(mu);
            return readDeadline;
        }
    };
    struct Recorder : public net::Conn {
        Recorder(std::unique_ptr<net::Conn> c, std::shared_ptr<WriteLog> l) : inner(std::move(c)), log(std::move(l)) {}
        Result<size_t> read(void* b, size_t n) override { return inner->read(b, n); }
        Result<size_t> write(const void* d, size_t n) override {
            {
                // Logged before it is passed on, so a reply that the client has seen is already in
                // the list. The lock ends before the inner write, which may block.
                std::lock_guard lock(log->mu);
                log->writes.emplace_back(static_cast<const char*>(d), n);
            }
            return inner->write(d, n);
        }
        using Conn::write;
        Error close() override { return inner->close(); }
        void setReadDeadline(net::Deadline d) override {
            {
                std::lock_guard lock(log->mu);
                // Clearing the deadline is stored as the epoch, which compares as earlier than any
                // time a test waits for.
                log->readDeadline = d.value_or(net::Clock::time_point{});
            }
            inner->setReadDeadline(d);
        }
        void setWriteDeadline(net::Deadline d) override { inner->setWriteDeadline(d); }
        net::Address localAddr() const override { return inner->localAddr(); }
        net::Address remoteAddr() const override { return inner->remoteAddr(); }
        Conn* underlying() override { return inner.get(); }
        std::unique_ptr<net::Conn> inner;
        std::shared_ptr<WriteLog> log;
    };

    explicit OwnListener(std::unique_ptr<net::Listener> tcp) : tcp_(std::move(tcp)) {}
    Result<std::unique_ptr<net::Conn>> accept() override {
        {
            std::lock_guard lock(mu_);
            // Queued errors go out first, one per call and oldest first, without touching the TCP
            // listener.
            if (!errors_.empty()) {
                Error e = errors_.front();
                errors_.pop_front();
                return fail(e);
            }
        }
        // Waits without holding mu_, so failNext() and writeLogs() work meanwhile. An error queued
        // during the wait therefore shows up at the following call, not this one.
        auto c = tcp_->accept();
        if (!c) return c;
        // The handshake is done in here, so the server gets a connection that is already
        // encrypted. This path keeps no WriteLog, and a failed handshake is returned as an accept
        // error.
        if (tls_) {
            auto t = net::tlsServer(std::shared_ptr<net::Conn>(std::move(*c)), tls_.get());
            t->setDeadline(net::after(30s));
            if (Error e = t->handshake()) return fail(e);
            // Lifts the limit meant for the handshake; otherwise it would go on to cut the session
            // off after 30 seconds.
            t->setDeadline(std::nullopt);
            return std::unique_ptr<net::Conn>(std::move(t));
        }
        auto log = std::make_shared<WriteLog>();
        std::lock_guard lock(mu_);
        // The log is shared with the Recorder, so a test can still read it when the server has
        // destroyed the connection.
        logs.push_back(log);
        return std::unique_ptr<net::Conn>(std::make_unique<Recorder>(std::move(*c), log));
    }
    Error close() override { return tcp_->close(); }
    net::Address addr() const override { return tcp_->addr(); }

    void failNext(Error e) {
        std::lock_guard lock(mu_);
        errors_.push_back(std::move(e));
    }
    std::vector<std::shared_ptr<WriteLog>> writeLogs() {
        std::lock_guard lock(mu_);
        return logs;
    }
    // accept() reads this without the lock, so set it before the listener is handed to
    // startWith().
    std::shared_ptr<SSL_CTX> tls_;

private:
    std::unique_ptr<net::Listener> tcp_;
    std::mutex mu_;
    std::deque<Error> errors_;
    std::vector<std::shared_ptr<WriteLog>> logs;
};

std::unique_ptr<OwnListener> ownListener() {
    // Port 0 lets the system pick a free one, which addr() then reports.
    auto l = net::listenTCP(0, "127.0.0.1");
    if (!l) throw std::runtime_error(l.error().text());
    return std::make_unique<OwnListener>(std::move(*l));
}

TEST_F(ConnectionTest, EveryReplyLineIsItsOwnWrite) {
    auto* own = startWith(ownListener());
    auto c = connect();
    c->cmd("EHLO x");
    // Three commands in one send: even when they arrive together, their replies must not be joined
    // into one write.
    c->send("MAIL FROM:<>\r\nRCPT TO:<a@b>\r\nDATA\r\n");
    for (int i = 0; i < 3; ++i) c->reply();
    c->send("body\r\n.\r\nQUIT\r\n");
    c->reply();
    c->reply();
    EXPECT_TRUE(c->closedByServer());
    auto logs = own->writeLogs();
    ASSERT_EQ(logs.size(), 1u);
    auto writes = logs[0]->list();
    // One greeting, 8 lines for EHLO, one each for MAIL, RCPT and DATA, then the queued reply and
    // the goodbye: 14 writes.
    ASSERT_EQ(writes.size(), 1u + 8u + 3u + 2u);
    for (const auto& w : writes) {
        // The first CRLF has to be the one at the very end, so a write that held two lines would
        // fail here.
        EXPECT_EQ(w.find("\r\n"), w.size() - 2) << "one line per write: " << w;
    }
    // Index 0 is the greeting, 1 to 8 the EHLO lines, 9 MAIL and 10 RCPT, which puts the reply to
    // DATA at 11.
    EXPECT_EQ(writes[11], "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
}

TEST_F(ConnectionTest, EachCommandGetsAFreshReadTimeout) {
    options.readTimeout = 60s;
    auto* own = startWith(ownListener());
    auto c = connect();
    for (int i = 0; i < 3; ++i) {
        // Taken before the command goes out. A deadline left over from an earlier round was set
        // before this moment and so falls short of sent plus 60 seconds.
        auto sent = net::Clock::now();
        EXPECT_EQ(c->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
        // The limit for the next command was set after this one came in, so it runs a
        // whole read timeout from then, not from the start of the connection.
        auto logs = own->writeLogs();
        ASSERT_EQ(logs.size(), 1u);
        ASSERT_TRUE(eventually([&] { return logs[0]->lastReadDeadline() >= sent + options.readTimeout; }))
            << "the read limit was not renewed after command " << i + 1;
    }
}

TEST_F(ConnectionTest, ConnectionsThatArriveEncrypted) {
    auto made = ownListener();
    made->tls_ = ferrovane::testing::selfSignedServerContext();
    // The server has a context and could offer STARTTLS; the reply must leave it out because the
    // connection is encrypted already. AUTH is listed for the same reason, although it is barred
    // in the clear.
    options.tls = made->tls_;
    options.allowInsecureAuth = false;
    startWith(std::move(made));
    auto tcp = net::dialTCP("127.0.0.1", port, 10s);
    ASSERT_TRUE(tcp);
    auto clientCtx = ferrovane::testing::trustingClientContext();
    std::shared_ptr<net::TlsConn> tls = net::tlsClient(std::shared_ptr<net::Conn>(std::move(*tcp)), clientCtx.get());
    tls->setDeadline(net::after(30s));
    ASSERT_TRUE(tls->handshake().empty());
    // Built on a finished TLS connection, so the greeting is still unread and the next line takes
    // it.
    Client c(tls);
    EXPECT_EQ(c.reply(), "220 ferrovane ESMTP Service Ready\r\n");
    std::string ehlo = c.cmd("EHLO x");
    EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos) << ehlo;
    EXPECT_NE(ehlo.find("AUTH PLAIN LOGIN"), std::string::npos) << ehlo;
    std::lock_guard lock(record.mu);
    EXPECT_EQ(record.layers, std::vector<std::string>{"tls>tcp"});
}

TEST_F(ConnectionTest, TemporaryAcceptErrorsAreRetriedOthersEndServing) {
    auto made = ownListener();
    // Both errors wait in the queue before serving starts, so the server has to get past a
    // time-out and a lack of file descriptors before it reaches the client below.
    made->failNext(net::timeoutError());
    made->failNext(Error::fromErrno("accept: ", EMFILE));
    auto* own = startWith(std::move(made));
    auto c = connect();
    EXPECT_EQ(c->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
    c->cmd("QUIT");
    EXPECT_TRUE(c->closedByServer());
    // The server is already waiting inside accept(), so d is still let in and this error ends the
    // call after it.
    own->failNext(Error::fromErrno("accept: ", EBADF));
    // The next accept fails for good once the pending accept returns.
    auto d = connect();
    d->cmd("QUIT");
    // Serving ends on its own here, without close(), so the flag shows when served has been
    // written.
    ASSERT_TRUE(eventually([&] { return serveReturned.load(); }));
    EXPECT_EQ(served.code(), EBADF) << served.text();
}

TEST_F(ConnectionTest, ArbitraryBytesNeverHurtTheServer) {
    options.maxLineLength = 4096;
    options.readTimeout = 1s;
    start();
    // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        Client c(port);
        c.reply();
        // Between 1 and 20000 bytes, so some rounds can exceed the line limit of 4096 and others
        // cannot.
        std::string junk(1 + rng() % 20000, '\0');
        for (auto& ch : junk) ch = static_cast<char>(rng());
        // Every third round puts the noise into a message body, every fifth behind a chunk header.
        // Rounds 0 and 15 get both, with the BDAT part in front.
        if (round % 3 == 0) junk = "EHLO x\r\nMAIL FROM:<>\r\nRCPT TO:<a@b>\r\nDATA\r\n" + junk;
        if (round % 5 == 0) junk = "EHLO x\r\nBDAT 100\r\n" + junk;
        c.conn().setWriteDeadline(net::after(30s));
        (void)c.conn().write(junk);  // the server may hang up before it is all sent
        c.closedByServer();  // however it ends: a reply, an error, a time-out
    }
    // The real check: after 20 rounds of noise, a new connection is still greeted and answered.
    auto ok = connect();
    EXPECT_EQ(ok->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
}

}  // namespace
}  // namespace ferrovane::smtp::testing
