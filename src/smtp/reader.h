#pragma once
// Reading what the client sends: command lines with a length limit, DATA with its
// dot-stuffing undone, and raw BDAT chunks. One buffer per connection; it grows only as
// far as the line being read needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/conn.h"
#include "smtp/session.h"

namespace ferrovane::smtp {

// The end of the client's data where more was expected (kind `closed`).
Error endOfInput();
// A command line over the limit (kind `tooBig`).
Error lineTooLong();
// A message that reached the size limit (kind `tooBig`).
Error messageTooBig();
// A message cut off because nothing came for `idle` (kind `timeout`).
Error messageStalled(std::chrono::nanoseconds idle);
// A message cut off because it was still coming after `total` (kind `timeout`).
Error messageTooSlow(std::chrono::nanoseconds total);


class LineReader {
public:
    explicit LineReader(net::Conn* conn) : conn_(conn) {}

    // After STARTTLS: read from the TLS connection from now on. Whatever the client sent
    // after STARTTLS in the clear is dropped, so it can never pass as protected input.
    void switchTo(net::Conn* conn);

    // The next line without its ending (LF, or CR LF). A line longer than maxLength bytes
    // fails with lineTooLong() once that is certain, without reading the rest of it.
    Result<std::string> readLine(size_t maxLength);

    // Buffered bytes, reading the connection once when none are buffered. Never empty on
    // success; the end of input is endOfInput().
    Result<std::string_view> peek();
    void consume(size_t n);
    // Up to n raw bytes (buffered first).
    Result<size_t> read(char* buf, size_t n);
    size_t buffered() const { return buf_.size() - pos_; }

    // From now until endMessageTime(), every read of the connection may wait `idle` for
    // bytes, and none goes on past `total` from now (0: no such limit). They replace any
    // deadline set before, so a slow client that keeps sending is not cut off while one
    // that stalls is; the failures are messageStalled() and messageTooSlow().
    void limitMessageTime(std::chrono::nanoseconds idle, std::chrono::nanoseconds total);
    void endMessageTime() { messageTime_.reset(); }

private:
    Error fill();  // one read of the connection, appended to the buffer
    void compact();

    net::Conn* conn_;
    std::string buf_;
    size_t pos_ = 0;
    struct MessageTime {
        std::chrono::nanoseconds idle;
        std::chrono::nanoseconds total;
        net::Deadline cap;  // when `total` runs out
    };
    std::optional<MessageTime> messageTime_;
};

// The message after DATA up to the line holding a single dot. A dot that starts a line is
// removed; line endings are kept as they came (CR LF, or a bare LF, which also ends the
// message after a lone dot). Counts the bytes it hands out and fails when they reach
// maxBytes (0: no limit).
class DotReader : public DataReader {
public:
    DotReader(LineReader& in, uint64_t maxBytes) : in_(in), max_(maxBytes) {}
    Result<size_t> read(char* buf, size_t n) override;
    // Reads and drops the rest of the message, up to its closing dot line, so the next
    // command is read in step. Fails only when the connection does.
    Error drain();

    bool tooBig() const { return tooBig_; }
    // The error of the connection, if reading it failed.
    const Error& ioError() const { return ioError_; }

private:
    enum class State { lineStart, inLine, dot, dotCR, done };
    // Undoes dot-stuffing from the buffered input into out; 0 means "need more input" or done.
    size_t unstuff(char* out, size_t n);
    Result<size_t> next(char* out, size_t n);

    LineReader& in_;
    uint64_t max_;
    uint64_t count_ = 0;
    State state_ = State::lineStart;
    bool tooBig_ = false;
    Error ioError_;
};


}  // namespace ferrovane::smtp
