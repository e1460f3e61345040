// The setup server's sockets. cpp-httplib parses requests and writes replies, but its own
// accept loop only knows a time limit per read: a client that sends its header one byte
// at a time would hold a thread for ever. So we accept connections ourselves and hand each
// one to httplib through a stream that gives the whole header one deadline and bounds the
// header's size; httplib's request parsing then runs unchanged on top of it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "common/process.h"
#include "common/text.h"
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
// Connections served at once; the next ones wait in the listen backlog.
constexpr int maxConnections = 256;

// One accepted connection as httplib sees it.
class DeadlineStream final : public httplib::Stream {
public:
    explicit DeadlineStream(int fd) : fd_(fd), headerEnds_(Clock::now() + headerDeadline) {}

    // Called once the header is parsed: from now on only the per-read wait applies.
    void headerRead() { headerDone_ = true; }

    bool is_readable() const override { return have_ > 0 || waitFor(POLLIN); }
    bool is_writable() const override { return waitFor(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (have_ == 0) {
            if (!headerDone_ && headerBytes_ >= maxHeaderBytes) return -1;
            if (!waitFor(POLLIN)) return -1;
            ssize_t n;
            do {
                n = ::recv(fd_, buf_, sizeof buf_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            have_ = static_cast<size_t>(n);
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
        size_t done = 0;
        while (done < size) {
            if (!waitFor(POLLOUT)) return -1;
            ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(true, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // Waits until the socket is ready, within the header deadline while the header is
    // still coming, else within ioWait.
    bool waitFor(short events) const {
        for (;;) {
            auto limit = headerDone_ ? Clock::now() + ioWait : headerEnds_;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }

    void addressOf(bool local, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int r = local ? getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                      : getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (r != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    int fd_;
    Clock::time_point headerEnds_;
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

    void serveConnection(int fd) {
        DeadlineStream stream(fd);
        currentStream = &stream;
        bool closed = false;
        // One request per connection: nothing is kept open between requests.
        process_request(stream, true, closed, [&](httplib::Request& req) {
            stream.get_remote_ip_and_port(req.remote_addr, req.remote_port);
            stream.get_local_ip_and_port(req.local_addr, req.local_port);
        });
        currentStream = nullptr;
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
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

Result<int> openListener(int family, const std::string& host, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::fromErrno("couldn't open a socket: ", errno));
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int r;
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
        r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (r != 0 || ::listen(fd, 512) != 0) {
        int err = errno;
        ::close(fd);
        return fail(Error::fromErrno(format("couldn't listen on %s port %d; free that port and restart Ferrovane: ",
                                            host.c_str(), port),
                                     err));
    }
    return fd;
}

// Accepts connections until the listener fails, each served on a thread of its own.
Error acceptLoop(UIServer& server, int listenFd, const std::string& where) {
    auto& s = slots();
    for (;;) {
        {
            std::unique_lock lock(s.mu);
            s.freed.wait(lock, [&] { return s.busy < maxConnections; });
        }
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory for now: let some connections end first.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return Error::fromErrno("couldn't accept connections on " + where + "; restart Ferrovane: ", err);
        }
        {
            std::lock_guard lock(s.mu);
            s.busy++;
        }
        try {
            std::thread([&server, fd] {
                server.serveConnection(fd);
                auto& sl = slots();
                std::lock_guard lock(sl.mu);
                sl.busy--;
                sl.freed.notify_one();
            }).detach();
        } catch (const std::system_error&) {
            ::close(fd);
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

    auto v4 = openListener(AF_INET, "127.0.0.1", uiPort);
    if (!v4) return v4.error();

    // IPv6 loopback when the system has it; without it the page is served on IPv4 only.
    auto v6 = openListener(AF_INET6, "::1", uiPort);
    if (v6) {
        try {
            std::thread([fd = *v6] { acceptLoop(*server, fd, "[::1]"); }).detach();
        } catch (const std::system_error&) {
            ::close(*v6);
        }
    }
    Error err = acceptLoop(*server, *v4, "127.0.0.1");
    ::close(*v4);
    return err;
}

}  // namespace ferrovane::web
