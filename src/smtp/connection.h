#pragma once
// One client's conversation with the server, from the greeting to the close: command
// parsing, replies, transactions, DATA and BDAT, STARTTLS, AUTH, limits and time limits.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/conn.h"
#include "smtp/reader.h"
#include "smtp/server.h"
#include "smtp/session.h"

namespace ferrovane::smtp {

class Connection {
public:
    // `gate` tells the conversation when its server is stopping (none: it never is).
    Connection(const Options& options, std::shared_ptr<net::Conn> conn, std::shared_ptr<StopGate> gate = nullptr);
    // Runs the conversation to its end and closes the connection.
    void run();

private:
    class Chunks;  // the message of a BDAT transaction, chunk by chunk as it comes

    void serveCommands();
    void handle(const std::string& line);

    void greet(const std::string& verb, const std::string& arg);
    void mail(const std::string& arg);
    void rcpt(const std::string& arg);
    void data(const std::string& arg);
    void bdat(const std::string& arg);
    // Reads and drops n bytes of chunk data.
    Error skip(uint64_t n);
    void startTLS();
    void auth(const std::string& arg);
    void rset();
    // False, after refusing it, when the server is stopping and no message may start.
    bool beginMessage();

    // A reply: each line written on its own; "-" joins the lines, the enhanced code goes
    // on the last one. False (and the conversation ends) when writing fails.
    bool reply(int code, std::optional<EnhancedCode> enhanced, const std::string& text);
    bool replyError(const SMTPError& e);
    // A reply that counts against the client's allowance of protocol errors.
    void protocolError(int code, EnhancedCode enhanced, const std::string& text);
    // The reply to a failed read of the client, if it is owed one; ends the conversation.
    void readFailed(const Error& e);
    Result<std::string> readLine();
    // The command after a refused greeting, when that ends the connection.
    void afterRefusal(const std::string& line);
    bool needSession();
    void endTransaction();  // the session's reset() and our own transaction state
    void dropSession();     // logout() and forget it
    void log(const std::string& text);

    const Options& o_;
    std::shared_ptr<net::Conn> conn_;  // the accepted one, or TLS over it
    std::shared_ptr<StopGate> gate_;
    bool stopAfterReply_ = false;  // the server stopped while a message came in
    LineReader in_;
    bool encrypted_ = false;
    bool ending_ = false;
    int errors_ = 0;

    std::optional<SMTPError> refused_;  // the greeting was refused and that ends it
    std::unique_ptr<Session> session_;
    bool authenticated_ = false;
    bool mailGiven_ = false;
    int recipients_ = 0;
    bool chunking_ = false;  // BDAT chunks have come for this transaction
};

}  // namespace ferrovane::smtp
