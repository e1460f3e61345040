#include "support/smtp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferrovane::testing {

namespace {

bool resolve(const std::string& host, int port, sockaddr_storage& out, socklen_t& len) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) return false;
    std::memcpy(&out, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

}  // namespace

SmtpClient::SmtpClient(const std::string& host, int port, const std::string& source) {
    sockaddr_storage to{};
    socklen_t toLen = 0;
    if (!resolve(host, port, to, toLen)) {
        error_ = "not a numeric address: " + host;
        return;
    }
    int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    if (!source.empty()) {
        sockaddr_storage from{};
        socklen_t fromLen = 0;
        if (!resolve(source, 0, from, fromLen) || ::bind(fd, reinterpret_cast<sockaddr*>(&from), fromLen) != 0) {
            error_ = "bind " + source + ": " + std::strerror(errno);
            ::close(fd);
            return;
        }
    }
    // A blocking connect on loopback completes at once or fails at once.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
        error_ = "connect: " + std::string(std::strerror(errno));
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SmtpClient::~SmtpClient() { close(); }

void SmtpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SmtpClient::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool SmtpClient::send(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = std::string("send: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

bool SmtpClient::fill(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    char b[64 * 1024];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(b, static_cast<size_t>(n));
    return true;
}

std::string SmtpClient::line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string out = buf_.substr(0, nl + 1);
            buf_.erase(0, nl + 1);
            return out;
        }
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
        if (l.size() < 4 || l[3] != '-') return out;
    }
}

std::string SmtpClient::cmd(const std::string& command) {
    send(command + "\r\n");
    return reply();
}

bool SmtpClient::closedByServer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    buf_.clear();
    while (!eof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!fill(left) && !eof_) return false;
        buf_.clear();
    }
    return true;
}

}  // namespace ferrovane::testing
