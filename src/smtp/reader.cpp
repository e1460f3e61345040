/*
 * Turns the client's byte stream into command lines, raw chunk bytes and unstuffed DATA.
 * LineReader holds the single buffer: fill() appends to it, while pos_ marks how far it has been
 * consumed. DotReader has no buffer of its own; it peeks into the LineReader and consumes just the
 * bytes its state machine has dealt with, so commands sent right behind a message stay buffered
 * for readLine(). After a message is refused for its size, drain() must run before the next
 * command is read, or message text would be taken for commands.
 */
#include "smtp/reader.h"

#include <algorithm>
#include <cstring>

namespace ferrovane::smtp {

namespace {

constexpr size_t readChunk = 64 * 1024;

// "30 minutes", "120 seconds": how people say a time limit.
std::string spell(std::chrono::nanoseconds d) {
    // The cast drops fractions, so 1.9 s reads "1 second". Whole minutes are used from two up: 120
    // gives "2 minutes", while 60 and 150 stay in seconds.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    if (seconds == 1) return "1 second";
    return std::to_string(seconds) + " seconds";
}

}  // namespace

Error endOfInput() { return Error("EOF", ErrorKind::closed); }
Error lineTooLong() { return Error("line too long", ErrorKind::tooBig); }
Error messageTooBig() { return Error("Maximum message size exceeded", ErrorKind::tooBig); }
Error messageStalled(std::chrono::nanoseconds idle) {
    return Error("nothing more of the message came for " + spell(idle), ErrorKind::timeout);
}
Error messageTooSlow(std::chrono::nanoseconds total) {
    return Error("the message was still coming in after " + spell(total), ErrorKind::timeout);
}

// Relies on read() returning 0 only at the end of the message. On failure the part already
// gathered is discarded.
Result<std::string> DataReader::readAll() {
    std::string out;
    char buf[readChunk];
    for (;;) {
        auto r = read(buf, sizeof buf);
        if (!r) return fail(r.error());
        if (*r == 0) return out;
        out.append(buf, *r);
    }
}

// ---- LineReader ----

void LineReader::switchTo(net::Conn* conn) {
    conn_ = conn;
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
}

// Moves or frees the buffer, so pointers and views into it die here. Unread bytes are shifted down
// only once more than readChunk consumed bytes lie before them, which spares a move on every small
// read.
void LineReader::compact() {
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        // Give back what a very long line took.
        if (buf_.capacity() > 4 * readChunk) buf_.shrink_to_fit();
    } else if (pos_ > readChunk) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
}

void LineReader::limitMessageTime(std::chrono::nanoseconds idle, std::chrono::nanoseconds total) {
    messageTime_ = MessageTime{idle, total, total.count() > 0 ? net::after(total) : net::Deadline()};
}

Error LineReader::fill() {
    compact();
    // Under a message's limits the deadline moves with every read: bytes that come are
    // progress, and only a wait longer than `idle`, or the end of the whole allowance, cuts.
    bool capFirst = false;
    if (messageTime_) {
        net::Deadline d = messageTime_->cap;
        if (messageTime_->idle.count() > 0) {
            auto idleEnd = net::Clock::now() + messageTime_->idle;
            if (!d || idleEnd < *d) d = idleEnd;
        }
        // Remembers which limit set the deadline, since the timeout itself doesn't tell. With idle
        // 5 and total 30 minutes, a read begun at minute 27 would idle out at 32, so the cap at 30
        // wins and the failure is messageTooSlow().
        capFirst = d && d == messageTime_->cap;
        conn_->setReadDeadline(d);
    }
    size_t old = buf_.size();
    buf_.resize(old + readChunk);
    auto r = conn_->read(buf_.data() + old, readChunk);
    // Cut back to what really arrived, or to the old size on failure; otherwise the padding from
    // resize() would pass for client input.
    buf_.resize(old + (r ? *r : 0));
    if (!r) {
        if (messageTime_ && r.error().is(ErrorKind::timeout)) {
            if (capFirst) return messageTooSlow(messageTime_->total);
            return messageStalled(messageTime_->idle);
        }
        return r.error();
    }
    if (*r == 0) return endOfInput();
    return {};
}

Result<std::string> LineReader::readLine(size_t maxLength) {
    // Counted from pos_ and not from the buffer's start, so it stays right when fill() compacts.
    // `start` is taken afresh on each pass for the same reason.
    size_t scanned = 0;  // bytes after pos_ already known to hold no LF
    for (;;) {
        const char* start = buf_.data() + pos_;
        size_t have = buf_.size() - pos_;
        if (const void* nl = std::memchr(start + scanned, '\n', have - scanned)) {
            size_t len = static_cast<const char*>(nl) - start;
            size_t end = len;
            // Just one CR belongs to the ending: "NOOP\r\r\n" yields "NOOP\r".
            if (end > 0 && start[end - 1] == '\r') --end;
            if (end > maxLength) return fail(lineTooLong());
            std::string line(start, end);
            pos_ += len + 1;
            return line;
        }
        scanned = have;
        // maxLength bytes of text plus a CR may still be a line of the right length; any
        // other byte in that place settles it at once, without waiting for more input.
        if (have > maxLength + 1 || (have > maxLength && start[maxLength] != '\r')) return fail(lineTooLong());
        if (Error e = fill()) return fail(e);
    }
}

// The view holds until the next fill() or switchTo(); consume() merely advances pos_ and leaves it
// intact.
Result<std::string_view> LineReader::peek() {
    if (pos_ == buf_.size()) {
        if (Error e = fill()) return fail(e);
    }
    return std::string_view(buf_.data() + pos_, buf_.size() - pos_);
}

void LineReader::consume(size_t n) { pos_ += std::min(n, buf_.size() - pos_); }

Result<size_t> LineReader::read(char* buf, size_t n) {
    auto v = peek();
    if (!v) return fail(v.error());
    size_t take = std::min(n, v->size());
    std::memcpy(buf, v->data(), take);
    consume(take);
    return take;
}

// ---- DotReader ----

size_t DotReader::unstuff(char* out, size_t n) {
    auto v = in_.peek();
    if (!v) {
        // Kept for good, so later calls fail the same way. Input that ends before the closing dot
        // lands here too, and a truncated message is never reported as complete.
        ioError_ = v.error();
        return 0;
    }
    const char* p = v->data();
    size_t have = v->size();
    size_t i = 0, o = 0;
    while (i < have && o < n && state_ != State::done) {
        char c = p[i];
        switch (state_) {
        case State::lineStart:
            if (c == '.') {
                state_ = State::dot;
                ++i;
            } else {
                // The byte is not consumed; the next pass handles it as inLine. So "..a" loses its
                // first dot and gives ".a".
                state_ = State::inLine;
            }
            break;
        case State::inLine: {
            // Bounded by both the input left and the room in `out`; a line cut by either simply
            // resumes in this state on the next call.
            size_t avail = std::min(have - i, n - o);
            const void* nl = std::memchr(p + i, '\n', avail);
            size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - (p + i)) + 1 : avail;
            std::memcpy(out + o, p + i, take);
            o += take;
            i += take;
            if (nl) state_ = State::lineStart;
            break;
        }
        case State::dot:
            if (c == '\r') {
                state_ = State::dotCR;
                ++i;
            } else if (c == '\n') {
                state_ = State::done;
                ++i;
            } else {
                state_ = State::inLine;  // the stuffed dot is dropped
            }
            break;
        case State::dotCR:
            if (c == '\n') {
                state_ = State::done;
                ++i;
            } else {
                // The CR was consumed earlier, perhaps from a previous buffer fill, so it has to
                // be written out here. The loop condition guarantees room for it, and c is left
                // for inLine: ".\rX" gives "\rX".
                out[o++] = '\r';  // "." CR and more: the line goes on after the dropped dot
                state_ = State::inLine;
            }
            break;
        case State::done:
            break;
        }
    }
    in_.consume(i);
    return o;
}

Result<size_t> DotReader::next(char* out, size_t n) {
    for (;;) {
        if (!ioError_.empty()) return fail(ioError_);
        // For n > 0, a 0 from here means the message is complete, unlike a 0 from unstuff(), which
        // may just need more input.
        if (state_ == State::done || n == 0) return size_t{0};
        size_t o = unstuff(out, n);
        if (o > 0) return o;
        // Nothing handed out: the input held only a dot (and CR) so far, or failed.
    }
}

Result<size_t> DotReader::read(char* buf, size_t n) {
    if (tooBig_) return fail(messageTooBig());
    auto r = next(buf, n);
    if (!r) return r;
    count_ += *r;
    // Reaching the limit already fails: with max_ 1000, 999 bytes pass and the 1000th does not.
    // The flag makes every later read() fail as well.
    if (max_ > 0 && count_ >= max_) {
        tooBig_ = true;
        return fail(messageTooBig());
    }
    return r;
}

Error DotReader::drain() {
    char scratch[readChunk];
    for (;;) {
        // Uses next() instead of read() so that the size limit, once hit, doesn't stop the
        // draining.
        auto r = next(scratch, sizeof scratch);
        if (!r) return r.error();
        if (*r == 0) return {};
    }
}

}  // namespace ferrovane::smtp
