#pragma once
// TCP connections and listeners over non-blocking sockets. Blocking calls wait in poll()
// on the socket and on an eventfd that deadline changes and close() signal, so another
// thread can always interrupt them at once.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace ferrovane::net {

class TcpConn : public Conn {
public:
    // Takes ownership of a connected socket (made non-blocking here).
    explicit TcpConn(int fd);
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
    // Keeps the descriptors open while an operation runs, so close() from another thread
    // never lets a number be reused under a blocked poll().
    bool enter();
    void leave();
    // Waits until the socket is ready for `events` or the direction's deadline passes.
    Error wait(short events, bool forRead);
    void closeDescriptors();  // with mu_ held

    int fd_;
    int readWake_ = -1;
    int writeWake_ = -1;
    Address local_, remote_;

    std::mutex mu_;
    Deadline readDeadline_, writeDeadline_;
    bool closed_ = false;
    bool released_ = false;  // the descriptors are closed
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

// Listens on `port` (0 picks a free one; addr() tells which). With no host: every
// interface of both families (an IPv6 socket that also takes IPv4-mapped clients), or
// IPv4 only where the system has no IPv6. With a host: that numeric address only.
// accept() never returns passing shortages (descriptors, memory): it waits and retries.
Result<std::unique_ptr<Listener>> listenTCP(int port, const std::string& host = "");

// Connects to a numeric IPv4 or IPv6 address within `timeout`.
Result<std::unique_ptr<Conn>> dialTCP(const std::string& host, int port,
                                      std::chrono::nanoseconds timeout = std::chrono::seconds(30));

}  // namespace ferrovane::net
