// TCP sockets on Linux: non-blocking descriptors, poll() for waits and an eventfd to wake them.

#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_common.h"

namespace ferrovane::platform {

namespace {

Error systemError(const char* step, int err) { return Error::wrap(std::string(step) + ": ", Error::fromErrno("", err)); }

// Moved bytes, nothing for "would block", or the error of the step.
Result<std::optional<size_t>> transferred(ssize_t r, const char* step) {
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return fail(systemError(step, errno));
}

}  // namespace

Result<SocketHandle> openTCP(Family family) {
    int fd = ::socket(family == Family::ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(systemError("socket", errno));
    return fd;
}

void closeSocket(SocketHandle s) {
    if (s >= 0) ::close(s);
}

Error listenOn(SocketHandle s, const Endpoint& at, IPv4Clients ipv4) {
    sockaddr_storage ss;
    socklen_t len = toSockaddr(at, ss);
    if (len == 0) return systemError("bind", EAFNOSUPPORT);
    // A restarted service takes its port back while connections of the last run linger;
    // Linux never lets another program's socket share a port in use.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) {
        int v6only = ipv4 == IPv4Clients::yes ? 0 : 1;
        if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0 && ipv4 == IPv4Clients::yes)
            return systemError("setsockopt", errno);
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return systemError("bind", errno);
    if (::listen(s, SOMAXCONN) != 0) return systemError("listen", errno);
    return {};
}

Result<std::optional<SocketHandle>> acceptNext(SocketHandle listening) {
    for (;;) {
        int c = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) return c;
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;  // that client is gone; the next one may be waiting
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return std::nullopt;
        default:
            return fail(systemError("accept", errno));
        }
    }
}

Result<Wait> connectWithin(SocketHandle s, const Endpoint& to, Deadline deadline) {
    sockaddr_storage ss;
    socklen_t len = toSockaddr(to, ss);
    if (len == 0) return fail(systemError("connect", EAFNOSUPPORT));
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0) return Wait::ready;
    if (errno != EINPROGRESS) return fail(systemError("connect", errno));
    auto waited = waitFor(s, Ready::toWrite, nullptr, deadline);
    if (!waited || *waited != Wait::ready) return waited;
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return fail(systemError("connect", soerr));
    return Wait::ready;
}

void setUpConnection(SocketHandle s) {
    int flags = fcntl(s, F_GETFL);
    if (flags >= 0) fcntl(s, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void keepUnsentSmall(SocketHandle s) {
    int lowWater = 64 * 1024;
    setsockopt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

Result<std::optional<size_t>> receive(SocketHandle s, void* buf, size_t n) {
    ssize_t r;
    do {
        r = ::recv(s, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    return transferred(r, "read");
}

Result<std::optional<size_t>> send(SocketHandle s, const void* data, size_t n) {
    ssize_t r;
    do {
        r = ::send(s, data, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return transferred(r, "write");
}

Error shutdownSocket(SocketHandle s, Shutdown how) {
    if (::shutdown(s, how == Shutdown::write ? SHUT_WR : SHUT_RDWR) != 0) return systemError("shutdown", errno);
    return {};
}

bool Waker::open() {
    if (handle_ == noSocket) handle_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return handle_ != noSocket;
}

void Waker::wake() {
    if (handle_ == noSocket) return;
    uint64_t one = 1;
    ssize_t r = ::write(handle_, &one, sizeof one);
    (void)r;  // a full counter still wakes the waiter
}

void Waker::drain() {
    uint64_t count;
    ssize_t r = ::read(handle_, &count, sizeof count);
    (void)r;
}

void Waker::close() {
    if (handle_ != noSocket) ::close(handle_);
    handle_ = noSocket;
}

Result<Wait> waitFor(SocketHandle s, Ready what, Waker* waker, Deadline deadline) {
    short events = what == Ready::toWrite ? POLLOUT : POLLIN;
    int wakeFd = waker ? waker->handle_ : -1;
    for (;;) {
        int timeout = pollTimeout(deadline);
        if (timeout == 0) return Wait::timedOut;
        // poll() passes over the negative descriptors of a missing socket or waker.
        pollfd fds[2] = {{s, events, 0}, {wakeFd, POLLIN, 0}};
        int r = poll(fds, 2, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("poll", errno));
        }
        if (fds[1].revents & POLLIN) {
            waker->drain();
            return Wait::woken;
        }
        if (fds[0].revents != 0) return Wait::ready;
    }
}

}  // namespace ferrovane::platform
