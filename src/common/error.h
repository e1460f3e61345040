#pragma once
// Errors are values: a text for people, an optional kind that callers test through any
// wrapping, an optional number (an HTTP status, an errno) and the cause it wraps.

#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace ferrovane {

enum class ErrorKind {
    none,
    signedOut,    // no sign-in, or it lapsed
    tooBig,       // a scan too big to send
    unreadable,   // a scan that cannot be parsed
    graph,        // Microsoft Graph answered with an error status (code() is the status)
    certificate,  // no certificate for copiers could be made
    timeout,      // a deadline passed
    stalled,      // a request's body stopped moving after part of it went
    closed,       // use of a closed connection or listener
    system,       // an operating-system call failed (code() is errno)
    cancelled,    // cut short because the program is stopping
    retryAfter,   // the server asked to wait before the next request (code() is the seconds)
    sendDenied,   // Microsoft won't send from that mailbox with this sign-in until a person changes a
                  // permission in Microsoft 365; the text says what to change
    graphCode,    // the error code of a refusing Graph reply, as its text ("ErrorSendAsDenied")
};

class Error {
public:
    // No error.
    Error() = default;
    // A failure, whatever its text: an empty text reads as "unexplained error".
    explicit Error(std::string text, ErrorKind kind = ErrorKind::none, int code = 0);

    // An error whose text is `text` and that keeps `cause` testable ("%w" in a format).
    static Error wrapping(std::string text, const Error& cause, ErrorKind kind = ErrorKind::none, int code = 0);
    // The common form: our words first, then the cause's text ("couldn't x: " + cause).
    static Error wrap(const std::string& prefix, const Error& cause);
    // An error from errno, with the system's words for it after `prefix`.
    static Error fromErrno(const std::string& prefix, int err);

    // True only for "no error": nothing made as a failure ever reads as success.
    bool empty() const { return !failed_; }
    explicit operator bool() const { return !empty(); }

    const std::string& text() const { return text_; }
    ErrorKind kind() const { return kind_; }
    int code() const { return code_; }
    const Error* cause() const { return cause_.get(); }

    // True when this error or any error it wraps has the kind.
    bool is(ErrorKind kind) const { return find(kind) != nullptr; }
    // The first error of that kind along the chain, or null.
    const Error* find(ErrorKind kind) const;

private:
    std::string text_;
    ErrorKind kind_ = ErrorKind::none;
    int code_ = 0;
    std::shared_ptr<const Error> cause_;
    bool failed_ = false;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

}  // namespace ferrovane
