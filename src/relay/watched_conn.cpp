#include "relay/watched_conn.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/text.h"
#include "relay/diagnosis.h"
#include "relay/fixes.h"

namespace ferrovane::relay {

namespace {

bool containsStartTLS(std::string_view bytes) {
    static constexpr std::string_view word = "STARTTLS";
    if (bytes.size() < word.size()) return false;
    for (size_t i = 0; i + word.size() <= bytes.size(); i++) {
        size_t k = 0;
        while (k < word.size()) {
            char c = bytes[i + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[k]) break;
            k++;
        }
        if (k == word.size()) return true;
    }
    return false;
}

// Whether the command that made fixCommands stop was BDAT (rather than DATA).
bool stoppedAtBdat(std::string_view bytes) {
    size_t start = 0;
    while (start < bytes.size()) {
        size_t nl = bytes.find('\n', start);
        if (nl == std::string_view::npos) return false;
        std::string_view line = bytes.substr(start, nl - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        std::string upper = toUpper(line.substr(0, 5));
        if (upper == "DATA" && line.size() == 4) return false;
        if (upper == "BDAT ") return true;
        start = nl + 1;
    }
    return false;
}

}  // namespace

watchedConn::watchedConn(std::unique_ptr<net::Conn> tcp, std::vector<uint8_t> ip, bool tlsOn,
                         std::function<void()> release)
    : tcp_(std::move(tcp)), ip_(std::move(ip)), tlsOn_(tlsOn), release_(std::move(release)) {}

watchedConn::~watchedConn() { releaseOnce(); }

void watchedConn::releaseOnce() {
    if (!released_.exchange(true) && release_) release_();
}

Result<size_t> watchedConn::read(void* buf, size_t n) {
    if (n == 0) return size_t{0};
    size_t got = 0;
    if (!peeked_.empty()) {
        size_t k = std::min(n, peeked_.size());
        std::memcpy(buf, peeked_.data(), k);
        peeked_.erase(0, k);
        if (!firstByte_) return k;  // the rest of repaired bytes: handed out as they are
        // The byte the listener peeked at goes with what follows it, so a copier that
        // sends a bare EHLO before the greeting still has a whole line to repair.
        firstByte_ = false;
        got = k;
        if (k == n) return got;
        auto more = tcp_->read(static_cast<char*>(buf) + k, n - k);
        if (!more || *more == 0) return got;  // the end or the error shows at the next read
        got += *more;
    } else {
        auto r = tcp_->read(buf, n);
        if (!r || *r == 0) return r;
        got = *r;
    }
    std::string_view bytes(static_cast<const char*>(buf), got);

    // Once MAIL came, a STARTTLS in the bytes is message text, not a request.
    if (!implicit_ && !sentMail_ && !startTLS_ && containsStartTLS(bytes)) startTLS_ = true;

    if (plain() && !inMessage_ && !chunking_) {
        FixedCommands fixed = fixCommands(bytes);
        if (fixed.sawData) {
            inMessage_ = true;
            if (stoppedAtBdat(fixed.bytes)) chunking_ = true;
        }
        if (fixed.bytes != bytes) {
            size_t k = std::min(n, fixed.bytes.size());
            std::memcpy(buf, fixed.bytes.data(), k);
            peeked_.append(fixed.bytes, k, std::string::npos);
            got = k;
        }
    }
    return got;
}

Result<size_t> watchedConn::write(const void* data, size_t n) {
    if (!plain()) return tcp_->write(data, n);
    std::string_view bytes(static_cast<const char*>(data), n);
    // The engine writes every reply line on its own: each reply ends message data, and the
    // 354 that invites it starts it.
    inMessage_ = bytes.substr(0, 3) == "354";
    std::string fixed = fixReply(bytes);
    if (fixed == bytes) return tcp_->write(data, n);
    auto r = tcp_->write(fixed);
    if (!r) return r;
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
