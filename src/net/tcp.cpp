#include "net/tcp.h"

#include <algorithm>
#include <cerrno>

#include "common/text.h"

namespace ferrovane::net {

namespace {

using namespace std::chrono_literals;

bool passed(const Deadline& d) { return d && *d <= Clock::now(); }

// Without a waker (the system had none to spare) a wait looks at its state this often.
Deadline capped(const Deadline& d, const platform::Waker& waker) {
    if (waker.isOpen()) return d;
    Deadline tick = after(100ms);
    return d ? std::min(*d, *tick) : tick;
}

Address addressOf(const platform::Endpoint& e) { return Address{e.ip, e.port}; }

// A numeric host (IPv6 also in brackets) and a port; nothing when the host is not an address.
std::optional<platform::Endpoint> endpointOf(const std::string& host, int port) {
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    auto ip = platform::parseIP(h);
    if (!ip || (ip->size() == 4 && h != host)) return std::nullopt;
    return platform::Endpoint{*ip, port};
}

platform::Family familyOf(const platform::Endpoint& e) {
    return e.ip.size() == 16 ? platform::Family::ipv6 : platform::Family::ipv4;
}

}  // namespace

// ---- TcpConn ----

TcpConn::TcpConn(platform::SocketHandle socket) : socket_(socket) {
    platform::setUpConnection(socket_);
    local_ = addressOf(platform::localEndpoint(socket_));
    remote_ = addressOf(platform::peerEndpoint(socket_));
}

TcpConn::~TcpConn() {
    close();
    std::lock_guard lock(mu_);
    closeSocket();
}

void TcpConn::closeSocket() {
    if (released_) return;
    released_ = true;
    platform::closeSocket(socket_);
    readWake_.close();
    writeWake_.close();
}

bool TcpConn::enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
}

void TcpConn::leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0 && closed_) closeSocket();
}

Error TcpConn::wait(platform::Ready what) {
    bool forRead = what == platform::Ready::toRead;
    platform::Waker& waker = forRead ? readWake_ : writeWake_;
    for (;;) {
        Deadline d;
        {
            std::lock_guard lock(mu_);
            if (closed_) return closedError();
            d = forRead ? readDeadline_ : writeDeadline_;
            if (!waker.isOpen()) waker.open();
        }
        if (passed(d)) return timeoutError();
        auto r = platform::waitFor(socket_, what, &waker, capped(d, waker));
        if (!r) return r.error();
        if (*r == platform::Wait::ready) return {};
        // Woken (the deadline or the closed state changed) or time: look again.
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
        auto r = platform::receive(socket_, buf, n);
        if (r && !*r) {
            if (Error e = wait(platform::Ready::toRead)) return fail(e);
            continue;
        }
        std::lock_guard lock(mu_);
        // A close from another thread shuts the socket down, which reads as an end of
        // file or an error; report it as the close it was.
        if (closed_) return fail(closedError());
        if (!r) return fail(r.error());
        return **r;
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
        auto r = platform::send(socket_, p + done, n - done);
        if (r && *r) {
            done += **r;
            continue;
        }
        if (r) {
            if (Error e = wait(platform::Ready::toWrite)) return fail(e);
            continue;
        }
        std::lock_guard lock(mu_);
        if (closed_) return fail(closedError());
        return fail(r.error());
    }
    return n;
}

Error TcpConn::close() {
    std::lock_guard lock(mu_);
    if (closed_) return closedError();
    closed_ = true;
    platform::shutdownSocket(socket_, platform::Shutdown::both);
    readWake_.wake();
    writeWake_.wake();
    if (active_ == 0) closeSocket();
    return {};
}

Error TcpConn::closeWrite() {
    if (!enter()) return closedError();
    Error e = platform::shutdownSocket(socket_, platform::Shutdown::write);
    leave();
    return e;
}

void TcpConn::setReadDeadline(Deadline d) {
    std::lock_guard lock(mu_);
    readDeadline_ = d;
    // Only an operation in progress needs waking; a later one reads the new value.
    if (!released_ && active_ > 0) readWake_.wake();
}

void TcpConn::setWriteDeadline(Deadline d) {
    std::lock_guard lock(mu_);
    writeDeadline_ = d;
    if (!released_ && active_ > 0) writeWake_.wake();
}

// ---- TcpListener ----

TcpListener::TcpListener(platform::SocketHandle socket) : socket_(socket) {
    wake_.open();
    addr_ = addressOf(platform::localEndpoint(socket_));
}

TcpListener::~TcpListener() {
    close();
    std::lock_guard lock(mu_);
    release();
}

Result<std::unique_ptr<Conn>> TcpListener::accept() {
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

    std::chrono::milliseconds backoff = 5ms;
    for (;;) {
        auto got = platform::acceptNext(socket_);
        if (got && *got) {
            std::unique_ptr<Conn> conn = std::make_unique<TcpConn>(**got);
            return conn;
        }
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail(closedError());
        }
        if (got) {
            if (Error e = waitReady(socket_, std::nullopt)) return fail(e);
            continue;
        }
        if (!isTemporary(got.error())) return fail(got.error());
        // Out of descriptors or memory: the client stays in the backlog; try again a little
        // later rather than spin or give up serving.
        if (Error e = waitReady(platform::noSocket, after(backoff))) return fail(e);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
}

Error TcpListener::close() {
    std::lock_guard lock(mu_);
    if (closed_) return closedError();
    closed_ = true;
    platform::shutdownSocket(socket_, platform::Shutdown::both);
    wake_.wake();
    if (active_ == 0) release();
    return {};
}

Error TcpListener::waitReady(platform::SocketHandle s, Deadline d) {
    for (;;) {
        auto r = platform::waitFor(s, platform::Ready::toRead, &wake_, capped(d, wake_));
        {
            std::lock_guard lock(mu_);
            if (closed_) return closedError();
        }
        if (!r) return r.error();
        if (*r == platform::Wait::ready || passed(d)) return {};
        // Only close() wakes it; without a waker this was the tick.
    }
}

void TcpListener::release() {
    if (released_) return;
    released_ = true;
    platform::closeSocket(socket_);
    wake_.close();
}

// ---- listen and dial ----

namespace {

Result<std::unique_ptr<Listener>> listenAt(const platform::Endpoint& at, platform::IPv4Clients ipv4) {
    auto s = platform::openTCP(familyOf(at));
    if (!s) return fail(s.error());
    if (Error e = platform::listenOn(*s, at, ipv4)) {
        platform::closeSocket(*s);
        return fail(e);
    }
    std::unique_ptr<Listener> l = std::make_unique<TcpListener>(*s);
    return l;
}

bool noIPv6(const Error& e) {
    const Error* s = e.find(ErrorKind::system);
    int code = s ? s->code() : 0;
    return code == EAFNOSUPPORT || code == EADDRNOTAVAIL || code == EPROTONOSUPPORT;
}

}  // namespace

Result<std::unique_ptr<Listener>> listenTCP(int port, const std::string& host) {
    if (port < 0 || port > 65535) return fail(format("listen tcp: invalid port %d", port));
    std::string where = host.empty() ? format(":%d", port) : format("%s:%d", host.c_str(), port);

    if (!host.empty()) {
        auto at = endpointOf(host, port);
        if (!at) return fail("listen tcp " + where + ": not a numeric address");
        auto l = listenAt(*at, platform::IPv4Clients::no);
        if (!l) return fail(Error::wrap("listen tcp " + where + ": ", l.error()));
        return l;
    }

    auto l = listenAt({std::vector<uint8_t>(16, 0), port}, platform::IPv4Clients::yes);
    // No IPv6 on this machine (not built in, or turned off): IPv4 alone.
    if (!l && noIPv6(l.error())) l = listenAt({std::vector<uint8_t>(4, 0), port}, platform::IPv4Clients::no);
    if (!l) return fail(Error::wrap("listen tcp " + where + ": ", l.error()));
    return l;
}

Result<std::unique_ptr<Conn>> dialTCP(const std::string& host, int port, std::chrono::nanoseconds timeout) {
    std::string where = format("%s:%d", host.c_str(), port);
    auto to = endpointOf(host, port);
    if (!to) return fail("dial tcp " + where + ": not a numeric address");
    auto s = platform::openTCP(familyOf(*to));
    if (!s) return fail(Error::wrap("dial tcp " + where + ": ", s.error()));
    auto connected = platform::connectWithin(*s, *to, after(timeout));
    if (!connected || *connected != platform::Wait::ready) {
        platform::closeSocket(*s);
        return fail(Error::wrap("dial tcp " + where + ": ", connected ? timeoutError() : connected.error()));
    }
    std::unique_ptr<Conn> c = std::make_unique<TcpConn>(*s);
    return c;
}

}  // namespace ferrovane::net
