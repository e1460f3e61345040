#pragma once
// TCP sockets as the system offers them, for the connection layer (net/). Every socket here
// is non-blocking and not inherited by programs we start; a wait for one can be cut short
// from another thread through a Waker. Linux: poll() and an eventfd. Windows: WSAPoll() and
// a loopback UDP socket (platform/windows/socket.cpp says why).
//
// A failure is an error whose text is "<step>: <the system's words>" (step: socket, bind,
// listen, accept, connect, read, write, shutdown, poll), wrapping an error of kind `system`
// with the words alone and an errno value as its code (Windows codes are mapped to them:
// WSAEADDRINUSE is EADDRINUSE, WSAEMFILE is EMFILE, and so on).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace ferrovane::platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;                        // SOCKET
inline constexpr SocketHandle noSocket = ~SocketHandle(0);  // INVALID_SOCKET
#else
using SocketHandle = int;
inline constexpr SocketHandle noSocket = -1;
#endif

// An IP address of 4 or 16 bytes as the system reports it (an IPv4 client of a dual-stack
// listener shows as ::ffff:a.b.c.d, 16 bytes) and a port. All bytes zero: every interface.
struct Endpoint {
    std::vector<uint8_t> ip;
    int port = 0;
};

// The bytes of a numeric IPv4 or IPv6 address ("192.0.2.1", "2001:db8::1"), or nothing.
std::optional<std::vector<uint8_t>> parseIP(const std::string& text);
// The usual text of 4 or 16 address bytes; empty for any other size.
std::string ipText(const std::vector<uint8_t>& ip);

enum class Family { ipv4, ipv6 };
// A non-blocking TCP socket of that family.
Result<SocketHandle> openTCP(Family family);
void closeSocket(SocketHandle s);

// Whether an IPv6 listener also takes IPv4 clients (as IPv4-mapped addresses).
enum class IPv4Clients { no, yes };
// Binds `s` to `at` (an address of the socket's family) and listens with the longest
// backlog the system allows. No other program can take the port while we hold it; on Linux
// a restart gets it back while connections of the last run linger.
Error listenOn(SocketHandle s, const Endpoint& at, IPv4Clients ipv4 = IPv4Clients::no);

// The next client waiting on a listening socket, or nothing when none is. A client that
// went away before it was taken is skipped.
Result<std::optional<SocketHandle>> acceptNext(SocketHandle listening);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
enum class Ready { toRead, toWrite };
enum class Wait { ready, woken, timedOut };

// Connects `s` to `to`, waiting at most until the deadline: ready once connected,
// timedOut when the time ran out first.
Result<Wait> connectWithin(SocketHandle s, const Endpoint& to, Deadline deadline);

// Makes a connected socket non-blocking and sends each write at once: replies go out a line
// per write, and each line after the first would otherwise wait for the peer's delayed
// acknowledgement.
void setUpConnection(SocketHandle s);

// Keeps what a program has written but the socket hasn't sent yet small, so that what the
// program counts as sent is close to what went on the wire: an upload's progress then shows
// the line's, not how fast the system's buffer filled. Linux: TCP_NOTSENT_LOWAT. Windows
// sizes its send buffer by what the connection carries (its ideal send backlog) unless a
// program sets one, so nothing is done there.
void keepUnsentSmall(SocketHandle s);

// Bytes received (0 at the end of the peer's data) or sent, or nothing when the socket
// would have to wait first. Sending to a peer that is gone is an error, never a signal.
Result<std::optional<size_t>> receive(SocketHandle s, void* buf, size_t n);
Result<std::optional<size_t>> send(SocketHandle s, const void* data, size_t n);

enum class Shutdown { write, both };
Error shutdownSocket(SocketHandle s, Shutdown how);

// The socket's own address and its peer's; an empty ip when the system cannot tell.
Endpoint localEndpoint(SocketHandle s);
Endpoint peerEndpoint(SocketHandle s);

// What another thread triggers to end a wait at once. A wake that comes before the wait
// is kept, and any number of them count as one; waking never blocks.
class Waker {
public:
    Waker() = default;
    ~Waker() { close(); }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Makes the system object the wake goes through; false when the system has none to
    // spare (waits then end only by readiness or time).
    bool open();
    bool isOpen() const { return handle_ != noSocket; }
    void wake();
    void close();

private:
    friend Result<Wait> waitFor(SocketHandle s, Ready what, Waker* waker, Deadline deadline);
    void drain();

    SocketHandle handle_ = noSocket;
};

// Waits until `s` is ready for `what`, the waker is woken or the deadline passes, whichever
// comes first; a wake is used up by the wait it ends. An error or the peer's end counts as
// ready: the next read or write tells it. A listening socket is ready to read when a client
// waits. With noSocket only the waker and the time end the wait; the waker may be null or
// not open.
Result<Wait> waitFor(SocketHandle s, Ready what, Waker* waker, Deadline deadline);

}  // namespace ferrovane::platform
