#pragma once
// TLS over any Conn with OpenSSL. The record layer reads and writes through a BIO that
// calls the connection beneath, so deadlines, close() and wrappers below keep working.

#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "net/conn.h"

namespace ferrovane::net {

class TlsConn : public Conn {
public:
    enum class Role { server, client };

    // Prefer tlsServer() and tlsClient(). The context is shared (OpenSSL counts its users),
    // so the caller may drop its own reference at once.
    TlsConn(std::shared_ptr<Conn> inner, SSL_CTX* ctx, Role role, const std::string& serverName = "");
    ~TlsConn() override;
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    // Runs the handshake under the deadlines of the connection beneath. The error names
    // what went wrong in OpenSSL's words ("tls: unsupported protocol"), or is the error of
    // the connection beneath (a time-out, a closed connection) under "tls handshake: ".
    Error handshake();
    bool handshakeDone() const { return handshakeDone_; }

    // read() and write() run the handshake first if it has not run yet.
    Result<size_t> read(void* buf, size_t n) override;
    Result<size_t> write(const void* data, size_t n) override;
    using Conn::write;
    // Sends close_notify when no read or write is in progress, then closes the connection
    // beneath (which interrupts one that is).
    Error close() override;
    void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
    void setDeadline(Deadline d) override { inner_->setDeadline(d); }
    Address localAddr() const override { return inner_->localAddr(); }
    Address remoteAddr() const override { return inner_->remoteAddr(); }
    Conn* underlying() override { return inner_.get(); }

    // "TLSv1.3" and the like, once the handshake is done.
    std::string version() const;
    // The OpenSSL object, for inspection (the peer's certificate, the cipher).
    SSL* ssl() { return ssl_; }

private:
    friend struct TlsBio;
    Error handshakeLocked();
    // The error of a failed SSL call: the connection's own error when the BIO hit one,
    // else OpenSSL's words.
    Error failure(int ret, const char* what);

    std::shared_ptr<Conn> inner_;
    SSL* ssl_ = nullptr;
    Error setupError_;
    bool handshakeDone_ = false;
    Error handshakeError_;  // a failed handshake fails every later call the same way
    std::mutex opMu_;       // one SSL call at a time
    // Set by the BIO callbacks: the error of the connection beneath, and end of file.
    Error ioError_;
    bool eof_ = false;
};

// A server (client) side TLS connection over `inner`; nothing is sent until handshake(),
// read() or write(). A failure to set up shows as the error of handshake().
std::unique_ptr<TlsConn> tlsServer(std::shared_ptr<Conn> inner, SSL_CTX* ctx);
std::unique_ptr<TlsConn> tlsClient(std::shared_ptr<Conn> inner, SSL_CTX* ctx, const std::string& serverName = "");

// OpenSSL's error queue as one text (reasons joined with "; "), emptying the queue.
std::string sslErrors();

}  // namespace ferrovane::net
