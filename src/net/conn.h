#pragma once
// A network connection as every layer above TCP sees it: plain TCP, TLS over it, or a
// wrapper that watches the bytes. Reads and writes block until done, until the deadline
// for that direction passes (an error of kind `timeout`) or until the connection is
// closed (kind `closed`), possibly from another thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace ferrovane::net {

// Deadlines are instants on the monotonic clock, so a change of the wall clock (or a
// test's fake clock) never cuts a connection short. None means no limit.
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// The deadline that is `d` from now.
Deadline after(std::chrono::nanoseconds d);

// An endpoint of a connection. `ip` holds 4 or 16 bytes as the system reports them (an
// IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d, 16 bytes); empty when the
// endpoint has no IP address.
struct Address {
    std::vector<uint8_t> ip;
    int port = 0;

    bool empty() const { return ip.empty(); }
    // The address alone: dotted IPv4 (also for an IPv4-mapped IPv6 address), else IPv6 text.
    std::string ipText() const;
    // "192.0.2.1:25" or "[2001:db8::1]:25".
    std::string text() const;

    friend bool operator==(const Address&, const Address&) = default;
};

// The errors every connection uses for its two common ends.
Error timeoutError();  // "i/o timeout", kind timeout
Error closedError();   // "use of closed network connection", kind closed

class Conn {
public:
    virtual ~Conn() = default;

    // Reads at most n bytes; blocks until at least one is there. 0 means the peer closed
    // its side (end of file).
    virtual Result<size_t> read(void* buf, size_t n) = 0;
    // Writes all n bytes or fails; returns n on success.
    virtual Result<size_t> write(const void* data, size_t n) = 0;
    // Closes the connection; safe to call from another thread while a read or write is
    // blocked (it then fails) and safe to call more than once.
    virtual Error close() = 0;

    // A deadline applies to the operations in progress and to every later one until it is
    // changed; once passed, reads (writes) fail at once with kind `timeout`. Setting one
    // from another thread wakes a blocked operation so that it sees the new value.
    virtual void setReadDeadline(Deadline d) = 0;
    virtual void setWriteDeadline(Deadline d) = 0;
    virtual void setDeadline(Deadline d) {
        setReadDeadline(d);
        setWriteDeadline(d);
    }

    virtual Address localAddr() const = 0;
    virtual Address remoteAddr() const = 0;

    // Tells the peer that nothing more will be written (a TCP FIN); reading goes on. A
    // layer without a socket of its own passes it to the connection beneath.
    virtual Error closeWrite() { return underlying() ? underlying()->closeWrite() : Error(); }

    // The connection this one is layered on (TLS over TCP, a watcher over TCP), or null
    // for a connection straight over a socket.
    virtual Conn* underlying() { return nullptr; }

    // Convenience for text.
    Result<size_t> write(const std::string& text) { return write(text.data(), text.size()); }
};

// Closes a connection whose peer may still be sending, so that what was written last
// (a reply that ends the conversation) reaches it: closing a socket with unread input
// makes the system answer with a reset, and the peer may then never see that reply. So
// the writing side is ended first, and what still comes is read and dropped until the
// peer closes, `wait` has passed or `maxBytes` were dropped.
Error closeGracefully(Conn& conn, std::chrono::nanoseconds wait, size_t maxBytes);

// True for an error that merely means "try again" (a time-out, or a shortage of file
// descriptors or memory that may pass), as an accept loop must tell them from the end.
bool isTemporary(const Error& e);

}  // namespace ferrovane::net
