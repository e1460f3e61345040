#pragma once
// `watchedConn`: one copier connection as the SMTP engine sees it. It hands out the byte
// the listener peeked at, repairs careless copier commands (the engine hands it each
// command line, never message data) and adds the old AUTH= line to the EHLO reply while
// the conversation is plain SMTP text, notes STARTTLS and MAIL, and when the copier goes
// away without sending MAIL it writes a diagnosis once.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/conn.h"

namespace ferrovane::relay {

class watchedConn : public net::Conn {
public:
    // `release` runs once when the connection is closed or destroyed (it frees the
    // connection's place in the listener's count).
    watchedConn(std::unique_ptr<net::Conn> tcp, std::vector<uint8_t> ip, bool tlsOn,
                std::function<void()> release = {});
    ~watchedConn() override;
    watchedConn(const watchedConn&) = delete;
    watchedConn& operator=(const watchedConn&) = delete;

    Result<size_t> read(void* buf, size_t n) override;
    Result<size_t> write(const void* data, size_t n) override;
    using Conn::write;
    // The first close writes the diagnosis when the copier never sent MAIL.
    Error close() override;
    void setReadDeadline(net::Deadline d) override { tcp_->setReadDeadline(bounded(d, readEnd())); }
    void setWriteDeadline(net::Deadline d) override { tcp_->setWriteDeadline(bounded(d, writeEnd())); }
    void setDeadline(net::Deadline d) override {
        setReadDeadline(d);
        setWriteDeadline(d);
    }
    net::Address localAddr() const override { return tcp_->localAddr(); }
    net::Address remoteAddr() const override { return tcp_->remoteAddr(); }
    Conn* underlying() override { return tcp_.get(); }

    // One command line as the engine read it, without its ending: a STARTTLS command is
    // noted, and the line comes back repaired while the conversation is plain SMTP text.
    std::string command(const std::string& line);

    const std::vector<uint8_t>& ip() const { return ip_; }
    // The copier sent MAIL, or the connection was already diagnosed: no diagnosis is due.
    void setSentMail() { sentMail_ = true; }
    bool sentMail() const { return sentMail_; }
    bool startTLS() const { return startTLS_; }

    // For the listener, before the connection is handed to the engine.
    void setPeeked(std::string bytes) { peeked_ = std::move(bytes); }
    void setImplicit() { implicit_ = true; }
    // No read goes on past `t`, whatever deadline the engine sets, and no write more than
    // a few seconds later (time for the goodbye): a host outside the local network cannot
    // hold one of the copiers' places (with NOOPs, or by never reading), since nothing it
    // could send would be taken anyway.
    void setEndBy(net::Clock::time_point t) {
        endBy_ = t;
        tcp_->setReadDeadline(readEnd());
        tcp_->setWriteDeadline(writeEnd());
    }
    // Closes the network connection without any diagnosis (the copier went before it said
    // anything, or the listener is shutting down).
    Error discard();
    // Interrupts a read or write in progress from another thread, without closing for good.
    void interrupt() { tcp_->close(); }

    // The bytes on the wire are readable SMTP text: not implicit TLS, and not after a
    // STARTTLS that the engine accepted.
    bool plain() const { return !implicit_ && !(tlsOn_ && startTLS_); }

private:
    void explain();
    net::Deadline readEnd() const { return endBy_; }
    net::Deadline writeEnd() const {
        if (!endBy_) return std::nullopt;
        return *endBy_ + std::chrono::seconds(5);
    }
    static net::Deadline bounded(net::Deadline d, net::Deadline end) {
        if (!end) return d;
        return d ? std::min(*d, *end) : end;
    }
    void releaseOnce();

    std::unique_ptr<net::Conn> tcp_;
    const std::vector<uint8_t> ip_;
    const bool tlsOn_;
    net::Deadline endBy_;  // set before the hand-over, then only read
    bool implicit_ = false;
    std::string peeked_;  // the listener's first byte; used by the engine's one task only
    std::atomic<bool> sentMail_{false};
    std::atomic<bool> startTLS_{false};
    std::once_flag closeOnce_;
    std::atomic<bool> released_{false};
    std::function<void()> release_;
};

}  // namespace ferrovane::relay
