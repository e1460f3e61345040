#pragma once
// The SMTP engine under test: a backend that records what the engine asks of it, a client
// that speaks raw SMTP over loopback TCP (and TLS), and a fixture that serves one Server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "net/tcp.h"
#include "net/tls.h"
#include "smtp/server.h"
#include "smtp/session.h"
#include "support/files.h"

namespace ferrovane::smtp::testing {

using namespace std::chrono_literals;
using ferrovane::testing::eventually;

struct Message {
    std::string from;
    std::vector<std::string> rcpts;
    std::string body;
};

// What the sessions saw, shared by all of them.
struct Record {
    std::mutex mu;
    std::vector<Message> messages;
    std::vector<std::string> events;
    std::vector<bool> encrypted;           // per newSession
    std::vector<std::string> layers;       // per newSession: "tls>tcp" and the like
    std::atomic<bool> refuseData{false};   // data() refuses without reading
    std::atomic<bool> partialRead{false};  // data() reads a few bytes, then accepts
    std::atomic<bool> traceReads{false};   // data() records "read " and the bytes of every read

    void add(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> eventList() {
        std::lock_guard lock(mu);
        return events;
    }
    std::vector<Message> messageList() {
        std::lock_guard lock(mu);
        return messages;
    }
    int count(const std::string& e) {
        std::lock_guard lock(mu);
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }
};

// LOGIN that accepts anything: "Username:" (unless the name came with AUTH), "Password:".
class AnyLogin : public sasl::Server {
public:
    explicit AnyLogin(Record& r) : r_(r) {}
    sasl::Step next(const std::optional<std::string>& response) override {
        int old = step_++;
        if (old == 0) {
            if (!response || response->empty()) return {"Username:", false, {}};
            user_ = *response;
            step_ = 2;
            return {"Password:", false, {}};
        }
        if (old == 1) {
            user_ = response.value_or("");
            return {"Password:", false, {}};
        }
        r_.add("auth LOGIN " + user_ + " " + response.value_or(""));
        return {"", true, {}};
    }

private:
    Record& r_;
    int step_ = 0;
    std::string user_;
};

class TestSession : public Session {
public:
    explicit TestSession(Record& r) : r_(r) {}
    std::vector<std::string> authMechanisms() override { return {"PLAIN", "LOGIN"}; }
    SMTPResult<std::unique_ptr<sasl::Server>> auth(const std::string& mechanism) override {
        if (mechanism == "LOGIN") return std::make_unique<AnyLogin>(r_);
        if (mechanism == "XREFUSE") return refuse(504, EnhancedCode{5, 5, 4}, "Unsupported mechanism");
        Record* r = &r_;
        return sasl::newPlainServer([r](const std::string& id, const std::string& user, const std::string& pass) {
            if (pass == "wrong") return Error("invalid credentials");
            r->add("auth PLAIN " + id + "/" + user + "/" + pass);
            return Error();
        });
    }
    Status mail(const std::string& from, const MailOptions& o) override {
        if (from == "refused@example.com") return refuse(550, EnhancedCode{5, 7, 1}, "Sender refused");
        r_.add("mail " + from + (o.size ? " size=" + std::to_string(*o.size) : "") +
               (o.body.empty() ? "" : " body=" + o.body));
        from_ = from;
        return {};
    }
    Status rcpt(const std::string& to, const RcptOptions&) override {
        if (to == "full@example.com") return refuse(452, "Too many recipients");
        r_.add("rcpt " + to);
        rcpts_.push_back(to);
        return {};
    }
    Status data(DataReader& reader) override {
        if (r_.refuseData) return refuse(451, "Not signed in yet");
        if (r_.partialRead) {
            char buf[4];
            reader.read(buf, sizeof buf);
            r_.add("partial read");
            return {};
        }
        Result<std::string> body = r_.traceReads ? readTraced(reader) : reader.readAll();
        if (!body) {
            r_.add("data error " + body.error().text());
            return refuse(451, "read failed");
        }
        std::lock_guard lock(r_.mu);
        r_.messages.push_back({from_, rcpts_, *body});
        return {};
    }
    // The message read by read() alone, each read recorded as it happens.
    Result<std::string> readTraced(DataReader& reader) {
        std::string out;
        char buf[4096];
        for (;;) {
            auto r = reader.read(buf, sizeof buf);
            if (!r) return fail(r.error());
            if (*r == 0) return out;
            r_.add("read " + std::string(buf, *r));
            out.append(buf, *r);
        }
    }
    void reset() override {
        r_.add("reset");
        from_.clear();
        rcpts_.clear();
    }
    void logout() override { r_.add("logout"); }

private:
    Record& r_;
    std::string from_;
    std::vector<std::string> rcpts_;
};

class TestBackend : public Backend {
public:
    explicit TestBackend(Record& r) : r_(r) {}
    SMTPResult<std::unique_ptr<Session>> newSession(const ConnectionInfo& info) override {
        r_.add("session " + info.hostname);
        std::string layers;
        for (net::Conn* c = &info.conn; c != nullptr; c = c->underlying()) {
            if (!layers.empty()) layers += ">";
            layers += dynamic_cast<net::TlsConn*>(c) ? "tls" : dynamic_cast<net::TcpConn*>(c) ? "tcp" : "other";
        }
        {
            std::lock_guard lock(r_.mu);
            r_.encrypted.push_back(info.encrypted);
            r_.layers.push_back(layers);
        }
        if (info.hostname == "outsider") return refuse(554, "Not from here");
        return std::make_unique<TestSession>(r_);
    }

private:
    Record& r_;
};

// Raw SMTP from the client's side.
class Client {
public:
    explicit Client(int port) {
        auto c = net::dialTCP("127.0.0.1", port, 10s);
        if (!c) throw std::runtime_error("dial: " + c.error().text());
        conn_ = std::move(*c);
    }
    explicit Client(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}

    void send(const std::string& bytes) {
        conn_->setWriteDeadline(net::after(30s));
        auto r = conn_->write(bytes);
        ASSERT_TRUE(r) << "write: " << r.error().text();
    }
    // One line with its ending, or "" at the end of the connection.
    std::string line() {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string out = buf_.substr(0, nl + 1);
                buf_.erase(0, nl + 1);
                return out;
            }
            if (!fill()) {
                std::string rest = buf_;
                buf_.clear();
                return rest;
            }
        }
    }
    // A whole reply, every line with its ending.
    std::string reply() {
        std::string out;
        for (;;) {
            std::string l = line();
            out += l;
            if (l.size() < 4 || l[3] != '-') return out;
        }
    }
    std::string cmd(const std::string& command) {
        send(command + "\r\n");
        return reply();
    }
    // True when the server has closed the connection (after what it still had to say).
    bool closedByServer() {
        while (fill()) {
        }
        return eof_;
    }
    std::string pending() const { return buf_; }

    // STARTTLS from the client's side, once the 220 reply has been read.
    Error startTLS(SSL_CTX* ctx) {
        auto tls = net::tlsClient(conn_, ctx);
        tls->setDeadline(net::after(30s));
        Error e = tls->handshake();
        tls->setDeadline(std::nullopt);
        conn_ = std::move(tls);
        return e;
    }
    net::Conn& conn() { return *conn_; }

private:
    bool fill() {
        char b[64 * 1024];
        conn_->setReadDeadline(net::after(30s));
        auto r = conn_->read(b, sizeof b);
        if (!r || *r == 0) {
            eof_ = !r ? !r.error().is(ErrorKind::timeout) : true;
            return false;
        }
        buf_.append(b, *r);
        return true;
    }

    std::shared_ptr<net::Conn> conn_;
    std::string buf_;
    bool eof_ = false;
};

// Options much like the copier's, with small limits that tests can reach.
inline Options testOptions(std::shared_ptr<Backend> backend) {
    Options o;
    o.domain = "ferrovane";
    o.backend = std::move(backend);
    o.allowInsecureAuth = true;
    o.maxMessageBytes = 1000;
    o.maxRecipients = 3;
    o.maxLineLength = 2000;
    o.readTimeout = 60s;
    o.writeTimeout = 60s;
    return o;
}

class ServerTest : public ::testing::Test {
protected:
    Record record;
    std::shared_ptr<Backend> backend = std::make_shared<TestBackend>(record);
    Options options = testOptions(backend);
    std::unique_ptr<Server> server;
    std::unique_ptr<net::Listener> listener;
    std::thread serving;
    Error served;
    std::atomic<bool> serveReturned{false};
    int port = 0;

    // Starts serving with `options` (change them before calling).
    void start() {
        server = std::make_unique<Server>(options);
        auto l = net::listenTCP(0, "127.0.0.1");
        ASSERT_TRUE(l) << l.error().text();
        listener = std::move(*l);
        port = listener->addr().port;
        serving = std::thread([this] {
            served = server->serve(*listener);
            serveReturned = true;
        });
    }
    // Serves a listener of the test's own, kept until the end of the test.
    template <class L>
    L* startWith(std::unique_ptr<L> custom) {
        L* raw = custom.get();
        listener = std::move(custom);
        port = listener->addr().port;
        server = std::make_unique<Server>(options);
        serving = std::thread([this] {
            served = server->serve(*listener);
            serveReturned = true;
        });
        return raw;
    }
    // A client past the greeting.
    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>(port);
        EXPECT_EQ(c->reply(), "220 ferrovane ESMTP Service Ready\r\n");
        return c;
    }
    void stop() {
        if (server) server->close();
        if (serving.joinable()) serving.join();
    }
    void TearDown() override { stop(); }
};

}  // namespace ferrovane::smtp::testing
