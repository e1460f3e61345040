#include "net/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/text.h"

namespace ferrovane::net {

namespace {

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void signalWake(int efd) {
    if (efd < 0) return;
    uint64_t one = 1;
    ssize_t r = ::write(efd, &one, sizeof one);
    (void)r;  // a full counter still wakes the waiter
}

void drainWake(int efd) {
    uint64_t v;
    ssize_t r = ::read(efd, &v, sizeof v);
    (void)r;
}

// Milliseconds for poll() until `d`, rounded up so a wait never ends just before it;
// -1 for no deadline, 0 when it has passed.
int pollTimeout(const Deadline& d) {
    if (!d) return -1;
    auto left = *d - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999));
    return ms.count() > INT_MAX ? INT_MAX : static_cast<int>(ms.count());
}

bool passed(const Deadline& d) { return d && *d <= Clock::now(); }

Address sockName(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r != 0) return {};
    return Address::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// A numeric host and port as a socket address; false when the host is not an address.
bool makeSockaddr(const std::string& host, int port, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *in;
        return true;
    }
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *in6;
        return true;
    }
    return false;
}

}  // namespace

// ---- TcpConn ----

TcpConn::TcpConn(int fd) : fd_(fd) {
    setNonBlocking(fd_);
    int one = 1;
    // Replies go out a line per write; without this each line after the first would wait
    // for the client's delayed acknowledgement.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    readWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    writeWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    local_ = sockName(fd_, false);
    remote_ = sockName(fd_, true);
}

TcpConn::~TcpConn() {
    close();
    std::lock_guard lock(mu_);
    closeDescriptors();
}

void TcpConn::closeDescriptors() {
    if (released_) return;
    released_ = true;
    ::close(fd_);
    if (readWake_ >= 0) ::close(readWake_);
    if (writeWake_ >= 0) ::close(writeWake_);
}

bool TcpConn::enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
}

void TcpConn::leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0 && closed_) closeDescriptors();
}

Error TcpConn::wait(short events, bool forRead) {
    int wake = forRead ? readWake_ : writeWake_;
    for (;;) {
        Deadline d;
        {
            std::lock_guard lock(mu_);
            if (closed_) return closedError();
            d = forRead ? readDeadline_ : writeDeadline_;
        }
        int timeout = pollTimeout(d);
        if (timeout == 0) return timeoutError();
        pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
        int nfds = wake >= 0 ? 2 : 1;
        // Without an eventfd (descriptor shortage) fall back to a short tick.
        if (wake < 0 && (timeout < 0 || timeout > 100)) timeout = 100;
        int r = poll(fds, nfds, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("poll: ", errno);
        }
        if (nfds == 2 && (fds[1].revents & POLLIN)) {
            drainWake(wake);
            continue;  // the deadline or the closed state changed: look again
        }
        if (fds[0].revents != 0) return {};
    }
}

Result<size_t> TcpConn::read(void* buf, size_t n) {
    if (!enter()) return fail(closedError());
    struct Leave {
        TcpConn* c;
        ~Leave() { c->leave(); }
    } guard{this};
    {
        std::lock_guard lock(mu_);
        if (passed(readDeadline_)) return fail(timeoutError());
    }
    if (n == 0) return size_t{0};
    for (;;) {
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r >= 0) {
            std::lock_guard lock(mu_);
            // A close from another thread shuts the socket down, which reads as an end of
            // file; report it as the close it was.
            if (closed_) return fail(closedError());
            return static_cast<size_t>(r);
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (Error e = wait(POLLIN, true)) return fail(e);
            continue;
        }
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail(closedError());
        }
        return fail(Error::fromErrno("read: ", err));
    }
}

Result<size_t> TcpConn::write(const void* data, size_t n) {
    if (!enter()) return fail(closedError());
    struct Leave {
        TcpConn* c;
        ~Leave() { c->leave(); }
    } guard{this};
    {
        std::lock_guard lock(mu_);
        if (passed(writeDeadline_)) return fail(timeoutError());
    }
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
        if (r >= 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (Error e = wait(POLLOUT, false)) return fail(e);
            continue;
        }
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail(closedError());
        }
        return fail(Error::fromErrno("write: ", err));
    }
    return n;
}

Error TcpConn::close() {
    std::lock_guard lock(mu_);
    if (closed_) return closedError();
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    signalWake(readWake_);
    signalWake(writeWake_);
    if (active_ == 0) closeDescriptors();
    return {};
}

Error TcpConn::closeWrite() {
    if (!enter()) return closedError();
    Error e;
    if (::shutdown(fd_, SHUT_WR) != 0) e = Error::fromErrno("shutdown: ", errno);
    leave();
    return e;
}

void TcpConn::setReadDeadline(Deadline d) {
    std::lock_guard lock(mu_);
    readDeadline_ = d;
    // Only an operation in progress needs waking; a later one reads the new value.
    if (!released_ && active_ > 0) signalWake(readWake_);
}

void TcpConn::setWriteDeadline(Deadline d) {
    std::lock_guard lock(mu_);
    writeDeadline_ = d;
    if (!released_ && active_ > 0) signalWake(writeWake_);
}

// ---- listener ----

namespace {

class TcpListener : public Listener {
public:
    TcpListener(int fd) : fd_(fd) {
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        addr_ = sockName(fd_, false);
    }
    ~TcpListener() override {
        close();
        std::lock_guard lock(mu_);
        release();
    }

    Result<std::unique_ptr<Conn>> accept() override {
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail(closedError());
            ++active_;
        }
        struct Leave {
            TcpListener* l;
            ~Leave() {
                std::lock_guard lock(l->mu_);
                if (--l->active_ == 0 && l->closed_) l->release();
            }
        } guard{this};

        auto backoff = std::chrono::milliseconds(5);
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c >= 0) {
                std::unique_ptr<Conn> conn = std::make_unique<TcpConn>(c);
                return conn;
            }
            int err = errno;
            {
                std::lock_guard lock(mu_);
                if (closed_) return fail(closedError());
            }
            switch (err) {
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;  // that client is gone; the next one may be waiting
            case EAGAIN:
#if EAGAIN != EWOULDBLOCK
            case EWOULDBLOCK:
#endif
                if (Error e = waitReady(-1)) return fail(e);
                continue;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors or memory: the client stays in the backlog; try again
                // a little later rather than spin or give up serving.
                if (Error e = waitReady(static_cast<int>(backoff.count()), true)) return fail(e);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                continue;
            default:
                return fail(Error::fromErrno("accept: ", err));
            }
        }
    }

    Error close() override {
        std::lock_guard lock(mu_);
        if (closed_) return closedError();
        closed_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (wake_ >= 0) {
            uint64_t one = 1;
            ssize_t r = ::write(wake_, &one, sizeof one);
            (void)r;
        }
        if (active_ == 0) release();
        return {};
    }

    Address addr() const override { return addr_; }

private:
    // Waits for a client (or, with onlyWake, just for the time) or for close().
    Error waitReady(int timeoutMs, bool onlyWake = false) {
        for (;;) {
            pollfd fds[2] = {{fd_, static_cast<short>(onlyWake ? 0 : POLLIN), 0}, {wake_, POLLIN, 0}};
            int nfds = wake_ >= 0 ? 2 : 1;
            int t = timeoutMs;
            if (wake_ < 0 && (t < 0 || t > 100)) t = 100;
            int r = poll(fds, nfds, t);
            {
                std::lock_guard lock(mu_);
                if (closed_) return closedError();
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Error::fromErrno("poll: ", errno);
            if (r == 0 && (wake_ >= 0 || timeoutMs >= 0)) return {};
            if (r == 0) continue;
            if (nfds == 2 && (fds[1].revents & POLLIN)) continue;  // only close() writes it
            return {};
        }
    }

    void release() {
        if (released_) return;
        released_ = true;
        ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
    }

    int fd_;
    int wake_ = -1;
    Address addr_;
    std::mutex mu_;
    bool closed_ = false;
    bool released_ = false;
    int active_ = 0;
};

Result<int> bindSocket(int family, const sockaddr* sa, socklen_t len, bool v6only, const std::string& where) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::fromErrno("listen tcp " + where + ": socket: ", errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        int v = v6only ? 1 : 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v) != 0 && !v6only) {
            int err = errno;
            ::close(fd);
            return fail(Error::fromErrno("listen tcp " + where + ": setsockopt: ", err));
        }
    }
    if (::bind(fd, sa, len) != 0) {
        int err = errno;
        ::close(fd);
        return fail(Error::fromErrno("listen tcp " + where + ": bind: ", err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return fail(Error::fromErrno("listen tcp " + where + ": listen: ", err));
    }
    return fd;
}

}  // namespace

Result<std::unique_ptr<Listener>> listenTCP(int port, const std::string& host) {
    if (port < 0 || port > 65535) return fail(format("listen tcp: invalid port %d", port));
    std::string where = host.empty() ? format(":%d", port) : format("%s:%d", host.c_str(), port);

    if (!host.empty()) {
        sockaddr_storage ss;
        socklen_t len = 0;
        if (!makeSockaddr(host, port, ss, len)) return fail("listen tcp " + where + ": not a numeric address");
        auto fd = bindSocket(ss.ss_family, reinterpret_cast<sockaddr*>(&ss), len, true, where);
        if (!fd) return fail(fd.error());
        std::unique_ptr<Listener> l = std::make_unique<TcpListener>(*fd);
        return l;
    }

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    auto fd = bindSocket(AF_INET6, reinterpret_cast<sockaddr*>(&in6), sizeof in6, false, where);
    if (!fd) {
        // No IPv6 on this machine (not built in, or turned off): IPv4 alone.
        const Error* s = fd.error().find(ErrorKind::system);
        int code = s ? s->code() : 0;
        if (code != EAFNOSUPPORT && code != EADDRNOTAVAIL && code != EPROTONOSUPPORT) return fail(fd.error());
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_ANY);
        in.sin_port = htons(static_cast<uint16_t>(port));
        fd = bindSocket(AF_INET, reinterpret_cast<sockaddr*>(&in), sizeof in, false, where);
        if (!fd) return fail(fd.error());
    }
    std::unique_ptr<Listener> l = std::make_unique<TcpListener>(*fd);
    return l;
}

Result<std::unique_ptr<Conn>> dialTCP(const std::string& host, int port, std::chrono::nanoseconds timeout) {
    std::string where = format("%s:%d", host.c_str(), port);
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!makeSockaddr(host, port, ss, len)) return fail("dial tcp " + where + ": not a numeric address");
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::fromErrno("dial tcp " + where + ": socket: ", errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) {
            int err = errno;
            ::close(fd);
            return fail(Error::fromErrno("dial tcp " + where + ": connect: ", err));
        }
        Deadline d = after(timeout);
        for (;;) {
            int t = pollTimeout(d);
            if (t == 0) {
                ::close(fd);
                return fail(Error::wrap("dial tcp " + where + ": ", timeoutError()));
            }
            pollfd p{fd, POLLOUT, 0};
            int r = poll(&p, 1, t);
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) break;
        }
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (soerr != 0) {
            ::close(fd);
            return fail(Error::fromErrno("dial tcp " + where + ": connect: ", soerr));
        }
    }
    std::unique_ptr<Conn> c = std::make_unique<TcpConn>(fd);
    return c;
}

}  // namespace ferrovane::net
