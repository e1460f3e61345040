#pragma once
// Reading what the client sends: command lines with a length limit, DATA with its
// dot-stuffing undone, and raw BDAT chunks. One buffer per connection; it grows only as
// far as the line being read needs.

#include <cstdint>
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

private:
    Error fill();  // one read of the connection, appended to the buffer
    void compact();

    net::Conn* conn_;
    std::string buf_;
    size_t pos_ = 0;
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

// A message already in memory (the BDAT chunks joined).
class StringReader : public DataReader {
public:
    explicit StringReader(const std::string& data) : data_(data) {}
    Result<size_t> read(char* buf, size_t n) override;

private:
    const std::string& data_;
    size_t pos_ = 0;
};

}  // namespace ferrovane::smtp
