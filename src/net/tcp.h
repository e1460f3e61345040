#pragma once
// TCP connections and listeners over the platform's non-blocking sockets. Blocking calls
// wait on the socket and on a waker that deadline changes and close() trigger, so another
// thread can always interrupt them at once.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"
#include "platform/socket.h"

namespace ferrovane::net {

class TcpConn : public Conn {
public:
    // Takes ownership of a connected socket (made non-blocking here).
    explicit TcpConn(platform::SocketHandle socket);
    ~TcpConn() override;
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    Result<size_t> read(void* buf, size_t n) override;
    Result<size_t> write(const void* data, size_t n) override;
    using Conn::write;
    Error close() override;
    Error closeWrite() override;
    void setReadDeadline(Deadline d) override;
    void setWriteDeadline(Deadline d) override;
    Address localAddr() const override { return local_; }
    Address remoteAddr() const override { return remote_; }

private:
    // Keeps the socket open while an operation runs, so close() from another thread never
    // lets its handle be reused under a blocked wait.
    bool enter();
    void leave();
    // Waits until the socket is ready for `what` or the direction's deadline passes.
    Error wait(platform::Ready what);
    void closeSocket();  // with mu_ held

    platform::SocketHandle socket_;
    // Opened by the first wait of their direction: most connections never wait to write.
    platform::Waker readWake_, writeWake_;
    Address local_, remote_;

    std::mutex mu_;
    Deadline readDeadline_, writeDeadline_;
    bool closed_ = false;
    bool released_ = false;  // the socket is closed
    int active_ = 0;
};

class Listener {
public:
    virtual ~Listener() = default;
    // The next connection. After close() the error has kind `closed`.
    virtual Result<std::unique_ptr<Conn>> accept() = 0;
    // Stops listening; a blocked accept() in another thread returns the closed error.
    virtual Error close() = 0;
    virtual Address addr() const = 0;
};

// accept() never returns passing shortages (descriptors, memory): it waits and retries.
class TcpListener : public Listener {
public:
    // Takes ownership of a listening socket.
    explicit TcpListener(platform::SocketHandle socket);
    ~TcpListener() override;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    Result<std::unique_ptr<Conn>> accept() override;
    Error close() override;
    Address addr() const override { return addr_; }

private:
    // Waits until a client is there (or, with noSocket, until `d`) or close() was called.
    Error waitReady(platform::SocketHandle s, Deadline d);
    void release();  // with mu_ held

    platform::SocketHandle socket_;
    platform::Waker wake_;
    Address addr_;
    std::mutex mu_;
    bool closed_ = false;
    bool released_ = false;
    int active_ = 0;
};

// Listens on `port` (0 picks a free one; addr() tells which). With no host: every
// interface of both families (an IPv6 socket that also takes IPv4-mapped clients), or
// IPv4 only where the system has no IPv6. With a host: that numeric address only.
Result<std::unique_ptr<Listener>> listenTCP(int port, const std::string& host = "");

// Connects to a numeric IPv4 or IPv6 address within `timeout`.
Result<std::unique_ptr<Conn>> dialTCP(const std::string& host, int port,
                                      std::chrono::nanoseconds timeout = std::chrono::seconds(30));

}  // namespace ferrovane::net
