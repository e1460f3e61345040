/*
 * Sits between the SMTP engine and a copier's network connection and passes bytes through,
 * changing only plain SMTP text: command lines on the way in, replies on the way out. A STARTTLS
 * or MAIL noted along the way decides at close() whether a diagnosis is written and which one.
 */
#include "relay/watched_conn.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/text.h"
#include "relay/diagnosis.h"
#include "relay/fixes.h"

namespace ferrovane::relay {

watchedConn::watchedConn(std::unique_ptr<net::Conn> tcp, std::vector<uint8_t> ip, bool tlsOn,
                         std::function<void()> release)
    : tcp_(std::move(tcp)), ip_(std::move(ip)), tlsOn_(tlsOn), release_(std::move(release)) {}

watchedConn::~watchedConn() { releaseOnce(); }

void watchedConn::releaseOnce() {
    // The exchange lets one caller through, so close(), discard() and the destructor together free
    // the place once.
    if (!released_.exchange(true) && release_) release_();
}

Result<size_t> watchedConn::read(void* buf, size_t n) {
    if (peeked_.empty() || n == 0) return tcp_->read(buf, n);
    size_t k = std::min(n, peeked_.size());
    std::memcpy(buf, peeked_.data(), k);
    peeked_.erase(0, k);
    return k;
}

std::string watchedConn::command(const std::string& line) {
    // The command itself, as the engine will take it; the word anywhere else (a HELO name,
    // message text) asks for nothing.
    std::string verb = toUpper(std::string_view(line).substr(0, line.find_first_of(" \t")));
    if (!implicit_ && verb == "STARTTLS") startTLS_ = true;
    return plain() ? fixCommand(line) : line;
}

Result<size_t> watchedConn::write(const void* data, size_t n) {
    if (!plain()) return tcp_->write(data, n);
    std::string_view bytes(static_cast<const char*>(data), n);
    std::string fixed = fixReply(bytes);
    if (fixed == bytes) return tcp_->write(data, n);
    auto r = tcp_->write(fixed);
    if (!r) return r;
    // The caller counts its own bytes, not those of the changed text, so a full write reports n.
    return n;
}

Error watchedConn::close() {
    std::call_once(closeOnce_, [this] {
        if (!sentMail_) explain();
    });
    Error e = tcp_->close();
    releaseOnce();
    return e;
}

Error watchedConn::discard() {
    // Uses up the flag with an empty call, so a later close() writes no diagnosis.
    std::call_once(closeOnce_, [] {});
    Error e = tcp_->close();
    releaseOnce();
    return e;
}

void watchedConn::explain() {
    if (startTLS_ && !tlsOn_) {
        copierProblem(ip_, problemStartTLS);
    } else if (startTLS_ || implicit_) {
        copierProblem(ip_, problemTLSLeft);
    } else {
        copierProblem(ip_, problemLeft);
    }
}

}  // namespace ferrovane::relay
