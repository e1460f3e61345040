#pragma once
// A raw SMTP client over a plain TCP socket, for tests that must control every byte on
// the wire (pipelining, careless commands, partial handshakes) or the client's address.

#include <chrono>
#include <cstdint>
#include <string>

namespace ferrovane::testing {

class SmtpClient {
public:
    // Connects to a numeric host (IPv4 or IPv6) within 30 seconds, bound first to the
    // numeric `source` address when one is given. ok() tells whether it worked.
    SmtpClient(const std::string& host, int port, const std::string& source = "");
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // For socket options a test sets itself (a descriptor on Linux, a SOCKET on Windows).
    std::intptr_t fd() const { return fd_; }

    // Writes all the bytes (false when the connection failed).
    bool send(const std::string& bytes);
    // One line with its ending; what is left (possibly "") at the end of the connection
    // or when the time is up.
    std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // A whole reply, every line with its ending.
    std::string reply(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends the command and CR LF, then reads the reply.
    std::string cmd(const std::string& command);
    // Reads until the server closes the connection; false when it is still open when the
    // time is up. What was read is dropped.
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Stops sending (the server reads the end of input) but keeps reading.
    void shutdownWrite();
    void close();

private:
    bool fill(std::chrono::milliseconds timeout);  // false at the end or when the time is up

    std::intptr_t fd_ = -1;  // a descriptor (Linux) or a SOCKET (Windows); -1: closed
    std::string buf_;
    std::string error_;
    bool eof_ = false;
};

}  // namespace ferrovane::testing
