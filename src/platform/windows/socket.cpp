// TCP sockets on Windows (Winsock 2).
//
// Waits use WSAPoll: like poll() on Linux it reports the state the socket is in (it is
// level-triggered), so the connection layer above waits the same way on both systems. A
// Waker is a UDP socket on 127.0.0.1 connected to itself: a datagram it sends itself makes
// it readable, so it sits in the same WSAPoll as the socket waited for, and being connected
// it takes datagrams from itself only. WSAEventSelect needs no extra socket, but it turns a
// socket's readiness into one-off notifications shared by every waiter on that socket (a
// reader could use up the writer's), makes accepted sockets inherit it, and cannot be
// undone without a round trip; the UDP socket keeps one way of waiting for both systems.
//
// WSAPoll before Windows 10 version 2004 does not report a failed connection attempt, so
// connectWithin waits in select(), which does.

#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "platform/socket_common.h"
#include "platform/windows/error_text.h"

namespace ferrovane::platform {

namespace {

// 0 once Winsock runs, else why it could not start. Started on first use and never
// stopped: it goes with the process.
int winsockError() {
    static const int error = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return error;
}

// The errno values callers test (socket.h says why); other codes keep their own number.
constexpr std::pair<int, int> errnoOfWinsock[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSA_NOT_ENOUGH_MEMORY, ENOMEM},
};

int errnoOf(int code) {
    for (const auto& [winsock, posix] : errnoOfWinsock) {
        if (winsock == code) return posix;
    }
    return code;
}

Error systemError(const char* step, int code) {
    return Error::wrap(std::string(step) + ": ",
                       Error(windowsErrorText(static_cast<unsigned long>(code)), ErrorKind::system, errnoOf(code)));
}

Error lastError(const char* step) { return systemError(step, WSAGetLastError()); }

bool setNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

// A socket of ours; programs we start do not inherit it (SOCK_CLOEXEC on Linux).
SOCKET newSocket(int family, int type, int protocol) {
    return WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Winsock takes lengths as int.
int clamped(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Moved bytes, nothing for "would block", or the error of the step.
Result<std::optional<size_t>> transferred(int r, const char* step) {
    if (r != SOCKET_ERROR) return static_cast<size_t>(r);
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return std::nullopt;
    return fail(systemError(step, err));
}

}  // namespace

Result<SocketHandle> openTCP(Family family) {
    if (int err = winsockError()) return fail(systemError("socket", err));
    SOCKET s = newSocket(family == Family::ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail(lastError("socket"));
    if (!setNonBlocking(s)) {
        Error e = lastError("socket");
        ::closesocket(s);
        return fail(e);
    }
    return SocketHandle{s};
}

void closeSocket(SocketHandle s) {
    if (s != noSocket) ::closesocket(s);
}

Error listenOn(SocketHandle s, const Endpoint& at, IPv4Clients ipv4) {
    sockaddr_storage ss;
    int len = toSockaddr(at, ss);
    if (len == 0) return systemError("bind", WSAEAFNOSUPPORT);
    // Without it another program could bind the same port with SO_REUSEADDR and take our
    // clients.
    BOOL on = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return lastError("setsockopt");
    if (ss.ss_family == AF_INET6) {
        // Windows makes IPv6 sockets IPv6-only unless told otherwise.
        DWORD v6only = ipv4 == IPv4Clients::yes ? 0 : 1;
        if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only) != 0 &&
            ipv4 == IPv4Clients::yes)
            return lastError("setsockopt");
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return lastError("bind");
    if (::listen(s, SOMAXCONN) != 0) return lastError("listen");
    return {};
}

Result<std::optional<SocketHandle>> acceptNext(SocketHandle listening) {
    for (;;) {
        SOCKET c = ::accept(listening, nullptr, nullptr);
        if (c != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
            return SocketHandle{c};
        }
        int err = WSAGetLastError();
        switch (err) {
        case WSAEINTR:
        case WSAECONNRESET:
        case WSAECONNABORTED:
            continue;  // that client is gone; the next one may be waiting
        case WSAEWOULDBLOCK:
            return std::nullopt;
        default:
            return fail(systemError("accept", err));
        }
    }
}

Result<Wait> connectWithin(SocketHandle s, const Endpoint& to, Deadline deadline) {
    sockaddr_storage ss;
    int len = toSockaddr(to, ss);
    if (len == 0) return fail(systemError("connect", WSAEAFNOSUPPORT));
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0) return Wait::ready;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(lastError("connect"));
    for (;;) {
        int timeout = pollTimeout(deadline);
        if (timeout == 0) return Wait::timedOut;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{timeout / 1000, (timeout % 1000) * 1000};
        int r = ::select(0, nullptr, &writable, &failed, timeout < 0 ? nullptr : &limit);
        if (r == SOCKET_ERROR) return fail(lastError("poll"));
        if (r == 0) continue;
        if (FD_ISSET(s, &failed)) {
            int soerr = 0;
            int sl = sizeof soerr;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
            return fail(systemError("connect", soerr != 0 ? soerr : WSAECONNREFUSED));
        }
        return Wait::ready;
    }
}

void setUpConnection(SocketHandle s) {
    setNonBlocking(s);
    BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void keepUnsentSmall(SocketHandle) {}

Result<std::optional<size_t>> receive(SocketHandle s, void* buf, size_t n) {
    return transferred(::recv(s, static_cast<char*>(buf), clamped(n), 0), "read");
}

// Windows raises no signal for a peer that is gone: the send just fails.
Result<std::optional<size_t>> send(SocketHandle s, const void* data, size_t n) {
    return transferred(::send(s, static_cast<const char*>(data), clamped(n), 0), "write");
}

Error shutdownSocket(SocketHandle s, Shutdown how) {
    if (::shutdown(s, how == Shutdown::write ? SD_SEND : SD_BOTH) != 0) return lastError("shutdown");
    return {};
}

bool Waker::open() {
    if (handle_ != noSocket) return true;
    if (winsockError() != 0) return false;
    SOCKET s = newSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    if (::bind(s, reinterpret_cast<sockaddr*>(&self), len) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&self), len) != 0 || !setNonBlocking(s)) {
        ::closesocket(s);
        return false;
    }
    handle_ = s;
    return true;
}

void Waker::wake() {
    if (handle_ == noSocket) return;
    char byte = 0;
    ::send(handle_, &byte, 1, 0);  // with the buffer full, what is in it still wakes the waiter
}

void Waker::drain() {
    char buf[64];
    while (::recv(handle_, buf, sizeof buf, 0) > 0) {
    }
}

void Waker::close() {
    if (handle_ != noSocket) ::closesocket(handle_);
    handle_ = noSocket;
}

Result<Wait> waitFor(SocketHandle s, Ready what, Waker* waker, Deadline deadline) {
    // WSAPoll refuses entries without a socket: list only what is there.
    WSAPOLLFD fds[2] = {};
    ULONG count = 0;
    WSAPOLLFD* onSocket = nullptr;
    WSAPOLLFD* onWaker = nullptr;
    if (s != noSocket) {
        onSocket = &fds[count++];
        *onSocket = {s, static_cast<SHORT>(what == Ready::toWrite ? POLLWRNORM : POLLRDNORM), 0};
    }
    if (waker && waker->handle_ != noSocket) {
        onWaker = &fds[count++];
        *onWaker = {waker->handle_, POLLRDNORM, 0};
    }
    for (;;) {
        int timeout = pollTimeout(deadline);
        if (timeout == 0) return Wait::timedOut;
        if (count == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0 ? INT_MAX : timeout));
            continue;
        }
        int r = WSAPoll(fds, count, timeout);
        if (r == SOCKET_ERROR) return fail(lastError("poll"));
        if (onWaker && onWaker->revents != 0) {
            waker->drain();
            return Wait::woken;
        }
        if (onSocket && onSocket->revents != 0) return Wait::ready;
    }
}

}  // namespace ferrovane::platform
