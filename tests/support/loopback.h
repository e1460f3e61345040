#pragma once
// Plain TCP on 127.0.0.1 for tests, through the platform's sockets, so a test that needs a
// server of its own or a raw client runs the same on both systems.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/socket.h"

namespace ferrovane::testing {

// A loopback port nobody listens on: bound once to learn a free number, then released.
int closedLoopbackPort();

// A socket that is closed when the value goes. Waits end when the time given is up.
class Socket {
public:
    Socket() = default;
    explicit Socket(platform::SocketHandle s) : s_(s) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, platform::noSocket)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool ok() const { return s_ != platform::noSocket; }
    platform::SocketHandle get() const { return s_; }
    void close();

    // Writes all of `bytes`; false on an error or when the time is up.
    bool sendAll(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads until `end` has come (empty: until the peer ends), the peer ends or the time is up,
    // and gives what came.
    std::string receiveUntil(std::string_view end, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads until `n` bytes have come, the peer ends or the time is up.
    std::string receive(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    platform::SocketHandle s_ = platform::noSocket;
};

// A listening socket on 127.0.0.1 at a port the system picks; ok() tells whether it listens.
class LoopbackListener {
public:
    LoopbackListener();
    bool ok() const { return socket_.ok(); }
    int port() const { return port_; }
    // The next client that comes within `timeout` (zero: one already waiting); a socket that
    // is not ok() when none came.
    Socket accept(std::chrono::milliseconds timeout);

private:
    Socket socket_;
    int port_ = 0;
};

// A client connected to 127.0.0.1 at `port`; not ok() when it could not connect.
Socket connectLoopback(int port);

}  // namespace ferrovane::testing
