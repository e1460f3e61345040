// The setup server's sockets. cpp-httplib parses requests and writes replies, but its own
// accept loop only knows a time limit per read: a client that sends its header one byte
// at a time would hold a thread for ever. So we accept connections ourselves and hand each
// one to httplib through a stream that gives the whole header one deadline and bounds the
// header's size; httplib's request parsing then runs unchanged on top of it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "common/process.h"
#include "common/text.h"
#include "net/tcp.h"
#include "platform/socket.h"
#include "web/server.h"

namespace ferrovane::web {

namespace {

using Clock = std::chrono::steady_clock;

// A client has this long to send its whole request header.
constexpr auto headerDeadline = std::chrono::seconds(10);
// After the header, each read and write may wait this long (a body of at most 64 KiB, a
// reply of at most 512 KiB: a silent peer must not hold its thread for ever).
constexpr auto ioWait = std::chrono::seconds(10);
// More header bytes than this are not read (httplib refuses lines over 8 KiB anyway).
constexpr size_t maxHeaderBytes = 262144;
// A reply goes out in pieces of this size, each with ioWait to get through.
constexpr size_t writePiece = 65536;
// Connections served at once; the next ones wait in the listen backlog.
constexpr int maxConnections = 256;

// One accepted connection as httplib sees it.
class DeadlineStream final : public httplib::Stream {
public:
    explicit DeadlineStream(net::Conn& conn) : conn_(conn) {
        // The header, and a reply to a header that is refused, within one deadline.
        conn_.setDeadline(Clock::now() + headerDeadline);
    }

    // Called once the header is parsed: from now on only the per-read wait applies.
    void headerRead() { headerDone_ = true; }

    // httplib's server code never asks these: reads and writes wait within their deadline.
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (have_ == 0) {
            if (!headerDone_ && headerBytes_ >= maxHeaderBytes) return -1;
            if (headerDone_) conn_.setReadDeadline(net::after(ioWait));
            auto n = conn_.read(buf_, sizeof buf_);
            if (!n) return -1;
            if (*n == 0) return 0;
            have_ = *n;
            at_ = 0;
            if (!headerDone_) headerBytes_ += have_;
        }
        size_t n = std::min(size, have_);
        std::memcpy(ptr, buf_ + at_, n);
        at_ += n;
        have_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        // A piece at a time, each within its own wait: a slow reader that keeps reading is
        // served, one that stops is not waited for.
        for (size_t done = 0; done < size;) {
            size_t piece = std::min(size - done, writePiece);
            if (headerDone_) conn_.setWriteDeadline(net::after(ioWait));
            if (!conn_.write(ptr + done, piece)) return -1;
            done += piece;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(conn_.remoteAddr(), ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(conn_.localAddr(), ip, port); }
    // httplib only compares it with FD_SETSIZE, in builds without poll(); the connection's
    // socket is its own business.
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    static void addressOf(const net::Address& a, std::string& ip, int& port) {
        if (a.empty()) return;
        ip = a.ipText();
        port = a.port;
    }

    net::Conn& conn_;
    bool headerDone_ = false;
    size_t headerBytes_ = 0;
    char buf_[4096];
    size_t at_ = 0, have_ = 0;
};

// The stream of the request this thread is serving, so the handlers that run once the
// header is parsed can lift its header deadline.
thread_local DeadlineStream* currentStream = nullptr;

void headerParsed() {
    if (currentStream) currentStream->headerRead();
}

std::string headerValue(const httplib::Request& req, const char* name) { return req.get_header_value(name); }

// A Content-Length over the limit; chunked bodies are counted while they are read.
bool declaredTooBig(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return false;
    const std::string value = headerValue(req, "Content-Length");
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return true;
    return value.size() > 9 || std::stoull(value) > maxBodySize;
}

void tooBig(httplib::Response& res) {
    res.status = 413;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("request body too large\n", "text/plain; charset=utf-8");
}

// httplib's request parsing and reply writing, fed one connection at a time by our own
// accept loops. process_request is the one piece of its server we call directly.
class UIServer : public httplib::Server {
public:
    UIServer() {
        set_payload_max_length(maxBodySize);
        // Everything that needs no body is answered here, before httplib would read one.
        set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            headerParsed();
            if (req.method == "POST" && hostAllowed(req) && postAllowed(req) && readsBody(req.path)) {
                if (!declaredTooBig(req)) return HandlerResponse::Unhandled;  // on to the body reader below
                tooBig(res);
                return HandlerResponse::Handled;
            }
            uiHandler(req, res, "");
            return HandlerResponse::Handled;
        });
        // The actions that take a body read at most maxBodySize bytes of it.
        Post("[\\s\\S]*", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
            std::string body;
            bool over = false;
            // Without a length or chunks there is no body: reading would wait for the end of
            // the connection.
            if (req.has_header("Content-Length") ||
                toLower(headerValue(req, "Transfer-Encoding")).find("chunked") != std::string::npos) {
                read([&](const char* data, size_t n) {
                    if (body.size() + n > maxBodySize) {
                        over = true;
                        return false;
                    }
                    body.append(data, n);
                    return true;
                });
            }
            if (over) return tooBig(res);
            uiHandler(req, res, body);
        });
        // "Expect: 100-continue": refuse before the client sends a body we would not read.
        set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
            headerParsed();
            if (!hostAllowed(req)) {
                refuse(res);
                return 403;
            }
            if (declaredTooBig(req)) {
                tooBig(res);
                return 413;
            }
            return 100;
        });
    }

    void serveConnection(net::Conn& conn) {
        DeadlineStream stream(conn);
        currentStream = &stream;
        bool closed = false;
        // One request per connection: nothing is kept open between requests.
        process_request(stream, true, closed, [&](httplib::Request& req) {
            stream.get_remote_ip_and_port(req.remote_addr, req.remote_port);
            stream.get_local_ip_and_port(req.local_addr, req.local_port);
        });
        currentStream = nullptr;
        conn.closeWrite();
        conn.close();
    }
};

struct Slots {
    std::mutex mu;
    std::condition_variable freed;
    int busy = 0;
};

Slots& slots() {
    static Slots* s = new Slots();
    return *s;
}

// The system's own words for what failed, without our layers' words before them.
std::string systemWords(const Error& e) {
    const Error* s = e.find(ErrorKind::system);
    return s ? s->text() : e.text();
}

// A listener on one loopback address, taken step by step so people learn which step failed.
Result<std::unique_ptr<net::Listener>> openListener(const std::string& host, int port) {
    platform::Endpoint at{platform::parseIP(host).value_or(std::vector<uint8_t>{}), port};
    auto s = platform::openTCP(at.ip.size() == 16 ? platform::Family::ipv6 : platform::Family::ipv4);
    if (!s) return fail(Error::wrapping("couldn't open a socket: " + systemWords(s.error()), s.error()));
    if (Error e = platform::listenOn(*s, at)) {
        platform::closeSocket(*s);
        return fail(Error::wrapping(format("couldn't listen on %s port %d; free that port and restart Ferrovane: %s",
                                           host.c_str(), port, systemWords(e).c_str()),
                                    e));
    }
    std::unique_ptr<net::Listener> l = std::make_unique<net::TcpListener>(*s);
    return l;
}

// Accepts connections until the listener fails, each served on a thread of its own.
Error acceptLoop(UIServer& server, net::Listener& listener, const std::string& where) {
    auto& s = slots();
    for (;;) {
        {
            std::unique_lock lock(s.mu);
            s.freed.wait(lock, [&] { return s.busy < maxConnections; });
        }
        // Shortages of descriptors or memory are waited out inside accept().
        auto conn = listener.accept();
        if (!conn)
            return Error::wrapping("couldn't accept connections on " + where + "; restart Ferrovane: " +
                                       systemWords(conn.error()),
                                   conn.error());
        {
            std::lock_guard lock(s.mu);
            s.busy++;
        }
        try {
            std::thread([&server, c = std::move(*conn)] {
                server.serveConnection(*c);
                auto& sl = slots();
                std::lock_guard lock(sl.mu);
                sl.busy--;
                sl.freed.notify_one();
            }).detach();
        } catch (const std::system_error&) {
            // The connection went with the failed start.
            std::lock_guard lock(s.mu);
            s.busy--;
        }
    }
}

}  // namespace

Error serveUI() {
    // Both listeners and their server live as long as the process: the server is never
    // stopped, it ends with the process.
    static UIServer* server = new UIServer();

    auto v4 = openListener("127.0.0.1", uiPort);
    if (!v4) return v4.error();

    // IPv6 loopback when the system has it; without it the page is served on IPv4 only.
    auto v6 = openListener("::1", uiPort);
    if (v6) {
        try {
            std::thread([l = std::move(*v6)] { acceptLoop(*server, *l, "[::1]"); }).detach();
        } catch (const std::system_error&) {
        }
    }
    return acceptLoop(*server, **v4, "127.0.0.1");
}

}  // namespace ferrovane::web
