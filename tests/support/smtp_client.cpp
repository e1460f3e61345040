/*
 * Talks to a server over one TCP socket, with the differences between Winsock and BSD sockets put
 * behind a few shared names. Received bytes go through fill into buf_, and line and reply take
 * them from there, so whatever arrives beyond one line is kept for the next call. A failed
 * constructor doesn't throw: it leaves a text in error_ and closes the socket if it had made one.
 * Once eof_ is set, nothing more is read.
 */
#include "support/smtp_client.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace ferrovane::testing {

namespace {

// Winsock and the BSD sockets differ in a few names only.
#ifdef _WIN32
using Socket = SOCKET;
const Socket none = INVALID_SOCKET;
int lastSocketError() { return WSAGetLastError(); }
bool interrupted(int) { return false; }
void closeSocket(Socket s) { ::closesocket(s); }
int pollOne(pollfd* p, int timeout) { return ::WSAPoll(p, 1, timeout); }
constexpr int sendFlags = 0;
constexpr int shutWrite = SD_SEND;
std::string errorText(int code) { return "Winsock error " + std::to_string(code); }
bool socketsStarted() {
    // A static local is initialised once even when several threads get here together, so
    // WSAStartup runs once and its result, good or bad, is kept.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
using Socket = int;
const Socket none = -1;
int lastSocketError() { return errno; }
bool interrupted(int code) { return code == EINTR; }
void closeSocket(Socket s) { ::close(s); }
int pollOne(pollfd* p, int timeout) { return ::poll(p, 1, timeout); }
// Without this flag, sending to a server that has closed the connection could raise SIGPIPE and
// end the tests.
constexpr int sendFlags = MSG_NOSIGNAL;
constexpr int shutWrite = SHUT_WR;
std::string errorText(int code) { return std::strerror(code); }
bool socketsStarted() { return true; }
#endif

bool resolve(const std::string& host, int port, sockaddr_storage& out, socklen_t& len) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) return false;
    // Copied because freeaddrinfo releases the original; sockaddr_storage has room for IPv4 and
    // IPv6 alike.
    std::memcpy(&out, res->ai_addr, res->ai_addrlen);
    len = static_cast<socklen_t>(res->ai_addrlen);
    freeaddrinfo(res);
    return true;
}

Socket socketOf(std::intptr_t fd) { return static_cast<Socket>(fd); }

}  // namespace

SmtpClient::SmtpClient(const std::string& host, int port, const std::string& source) {
    sockaddr_storage to{};
    socklen_t toLen = 0;
    if (!socketsStarted()) {
        error_ = "couldn't start Winsock";
        return;
    }
    if (!resolve(host, port, to, toLen)) {
        error_ = "not a numeric address: " + host;
        return;
    }
#ifdef _WIN32
    // Not inheritable, like SOCK_CLOEXEC below: a program started meanwhile would otherwise hold
    // the connection open after it is closed here.
    Socket s = ::WSASocketW(to.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    Socket s = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    if (s == none) {
        error_ = "socket: " + errorText(lastSocketError());
        return;
    }
    if (!source.empty()) {
        sockaddr_storage from{};
        socklen_t fromLen = 0;
        // Port 0 fixes only the source address and leaves the local port to the system.
        if (!resolve(source, 0, from, fromLen) || ::bind(s, reinterpret_cast<sockaddr*>(&from), fromLen) != 0) {
            error_ = "bind " + source + ": " + errorText(lastSocketError());
            closeSocket(s);
            return;
        }
    }
    // A blocking connect on loopback completes at once or fails at once.
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
        error_ = "connect: " + errorText(lastSocketError());
        closeSocket(s);
        return;
    }
    fd_ = static_cast<std::intptr_t>(s);
}

SmtpClient::~SmtpClient() { close(); }

void SmtpClient::close() {
    if (fd_ >= 0) closeSocket(socketOf(fd_));
    // Makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
}

// Ends the sending side only: the server reads an end of input, while its replies can still be
// received.
void SmtpClient::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(socketOf(fd_), shutWrite);
}

// Goes on after partial sends and interrupted calls until all bytes are handed over. Without a
// connection it returns false, even for an empty text.
bool SmtpClient::send(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        auto n = ::send(socketOf(fd_), bytes.data() + done, static_cast<int>(bytes.size() - done), sendFlags);
        if (n < 0) {
            int code = lastSocketError();
            if (interrupted(code)) continue;
            error_ = "send: " + errorText(code);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

// Waits for data and adds one chunk of at most 64 KiB to buf_. False means the time ran out,
// polling failed or the stream ended; eof_ marks the last case, and a receive error counts as an
// end too.
bool SmtpClient::fill(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{};
    p.fd = socketOf(fd_);
    p.events = POLLIN;
    int ready;
    do {
        ready = pollOne(&p, static_cast<int>(timeout.count()));
    } while (ready < 0 && interrupted(lastSocketError()));
    if (ready <= 0) return false;
    char b[64 * 1024];
    auto n = ::recv(socketOf(fd_), b, sizeof b, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(b, static_cast<size_t>(n));
    return true;
}
// Gives the next line with its line ending. When the time is up or the stream ends, it hands out
// the unfinished rest instead, so a result without "\n" is a cut-off line and an empty one means
// nothing was left.
std::string SmtpClient::line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string out = buf_.substr(0, nl + 1);
            buf_.erase(0, nl + 1);
            return out;
        }
        // Measured against one deadline, so a server that sends byte by byte can't stretch the
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) {
            std::string rest = buf_;
            buf_.clear();
            return rest;
        }
    }
}

std::string SmtpClient::reply(std::chrono::milliseconds timeout) {
    std::string out;
    for (;;) {
        std::string l = line(timeout);
        out += l;
        // In SMTP a dash after the code says that more lines follow: "250-SIZE" goes on, "250 OK"
        // ends the reply. A line under four characters, such as the empty one after a time-out,
        // ends it too. The timeout counts for each line, not for the whole reply.
        if (l.size() < 4 || l[3] != '-') return out;
    }
}

std::string SmtpClient::cmd(const std::string& command) {
    send(command + "\r\n");
    return reply();
}

bool SmtpClient::closedByServer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Anything the server still sends is thrown away, here and after each fill, since only the end
    // of the stream matters.
    buf_.clear();
    while (!eof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // fill returns false at the end of the stream as well; checking eof_ keeps that from being
        // taken for a time-out.
        if (!fill(left) && !eof_) return false;
        buf_.clear();
    }
    return true;
}

}  // namespace ferrovane::testing
