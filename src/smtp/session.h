#pragma once
// What the SMTP engine asks of the program that uses it: a Backend that opens a Session
// at every HELO/EHLO, and the Session that takes the mail transactions of a connection.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/error.h"
#include "net/conn.h"
#include "smtp/sasl.h"

namespace ferrovane::smtp {

// class.subject.detail, as in 5.3.4.
using EnhancedCode = std::array<int, 3>;

// A refusal as the client sees it. Without an enhanced code of its own, a reply of class
// 2, 4 or 5 carries class.0.0.
struct SMTPError {
    int code = 0;
    std::optional<EnhancedCode> enhanced;
    std::string text;
};

template <class T>
using SMTPResult = tl::expected<T, SMTPError>;
using Status = SMTPResult<void>;

inline tl::unexpected<SMTPError> refuse(int code, std::string text) {
    return tl::unexpected<SMTPError>(SMTPError{code, std::nullopt, std::move(text)});
}
inline tl::unexpected<SMTPError> refuse(int code, EnhancedCode enhanced, std::string text) {
    return tl::unexpected<SMTPError>(SMTPError{code, enhanced, std::move(text)});
}

// The parameters of MAIL FROM that the engine understands.
struct MailOptions {
    std::optional<uint64_t> size;  // SIZE=, as declared by the client
    std::string body;              // BODY= ("7BIT" or "8BITMIME"), empty when not given
    std::optional<std::string> auth;  // AUTH= (RFC 4954), as given
};

// RCPT TO takes no parameters here; the type leaves room for them.
struct RcptOptions {};

// The message of one transaction, dot-stuffing undone, line endings as received.
class DataReader {
public:
    virtual ~DataReader() = default;
    // Up to n bytes; 0 at the end of the message. Fails when the connection fails or the
    // message reaches the size limit (kind `tooBig`); the engine then answers the client
    // itself, whatever data() returns.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
    // The rest of the message.
    Result<std::string> readAll();
};

// One per HELO/EHLO. Used only by the task that serves its connection.
class Session {
public:
    virtual ~Session() = default;
    // The SASL mechanisms to advertise after AUTH in the EHLO reply, in order.
    virtual std::vector<std::string> authMechanisms() = 0;
    // A SASL exchange for the mechanism named by the client (upper case). The engine does
    // not check the name against authMechanisms(): the session decides.
    virtual SMTPResult<std::unique_ptr<sasl::Server>> auth(const std::string& mechanism) = 0;
    // The reverse path without its angle brackets ("" for <>).
    virtual Status mail(const std::string& from, const MailOptions& options) = 0;
    virtual Status rcpt(const std::string& to, const RcptOptions& options) = 0;
    // The message of the current transaction. What is not read is discarded by the engine.
    virtual Status data(DataReader& reader) = 0;
    // After each message (whatever its result) and on RSET.
    virtual void reset() = 0;
    // When the session ends: replaced by a new HELO/EHLO, dropped by STARTTLS, or the
    // connection closed.
    virtual void logout() = 0;
};

// What a backend may look at when it opens a session.
struct ConnectionInfo {
    // The connection as the engine talks over it: the accepted one, or a TLS connection
    // over it after STARTTLS. Step through underlying() to reach the layers beneath.
    net::Conn& conn;
    std::string hostname;  // the HELO/EHLO argument
    bool encrypted = false;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Called at every HELO/EHLO; a refusal is the reply to that command, and the
    // connection then has no session until a later HELO/EHLO gets one.
    virtual SMTPResult<std::unique_ptr<Session>> newSession(const ConnectionInfo& info) = 0;
};

}  // namespace ferrovane::smtp
