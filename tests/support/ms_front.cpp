/*
 * Accepts connections on one thread and serves each on a thread of its own, which reads one whole
 * request and then either relays it to the backend or answers with a scripted fault. The script, a
 * path ending and a kind of fault, is set and read under the mutex. A counter raised with every
 * new script lets a slow reply notice without the lock that it is out of date. Stopping joins the
 * accept thread before the workers are collected, so none can be added after that.
 */
#include "support/ms_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ferrovane::testing {

namespace {

// A send may take only part of the bytes, so each call goes on where the last one stopped.
// MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that would end
// the test process.
bool sendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Reads into `buf` until it holds `want` bytes or the peer stops; false when it stopped.
bool readUntil(int fd, std::string& buf, size_t want) {
    char chunk[65536];
    while (buf.size() < want) {
        pollfd p{fd, POLLIN, 0};
        // Thirty seconds of silence count as the peer having stopped; the wait starts afresh for
        // each chunk.
        if (poll(&p, 1, 30000) <= 0) return false;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

std::string randomBytes(size_t n) {
    // Seeded with the length, so the same n gives the same bytes in every run.
    std::mt19937_64 gen(n);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

}  // namespace

const char* misbehaviourName(Misbehaviour how) {
    switch (how) {
        case Misbehaviour::none: return "none";
        case Misbehaviour::cutHeader: return "cutHeader";
        case Misbehaviour::garbage: return "garbage";
        case Misbehaviour::garbageBody: return "garbageBody";
        case Misbehaviour::trickle: return "trickle";
    }
    return "?";
}

MsFront::MsFront(int port, int backendPort) : backendPort_(backendPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a front bind its fixed port again while connections of an earlier one are still in
    // TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 64) != 0) {
        close(listener_);
        throw std::runtime_error("the Microsoft front couldn't listen on port " + std::to_string(port));
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

MsFront::~MsFront() {
    stopping_ = true;
    // Wakes a blocked accept4. The flag is set before, so the loop sees it when the call fails and
    // returns.
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    // Closed only after the join, so the descriptor's number can't be reused while accept4 may
    // still be called on it.
    close(listener_);
    std::vector<std::thread> workers;
    {
        // The threads are taken out under the lock but joined without it, because a worker in
        // serve needs mu_ to look up the script.
        std::lock_guard lock(mu_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

void MsFront::spoil(const std::string& pathEnd, Misbehaviour how) {
    std::lock_guard lock(mu_);
    pathEnd_ = pathEnd;
    how_ = how;
    // Raised even when the same fault is set again, so each call ends a trickle in progress.
    script_++;
}

void MsFront::acceptLoop() {
    while (!stopping_) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mu_);
        // Finished threads stay in the vector until the destructor joins them.
        workers_.emplace_back([this, fd] {
            serve(fd);
            close(fd);
        });
    }
}

void MsFront::serve(int fd) {
    std::string buf;
    if (!readUntil(fd, buf, 1)) return;
    // A TLS handshake gets what a plain HTTP server answers it.
    if (buf[0] == '\x16') {
        sendAll(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
    }
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than is held means waiting for whatever comes next.
        if (!readUntil(fd, buf, buf.size() + 1)) return;
    }
    std::string head = buf.substr(0, end + 2);  // with the last header's line ending
    std::string body = buf.substr(end + 4);

    // The request line, the length of the body and whether the client waits for a go-ahead.
    std::istringstream lines(head);
    std::string requestLine, line, method, target;
    std::getline(lines, requestLine);
    std::istringstream(requestLine) >> method >> target;
    size_t length = 0;
    bool expectContinue = false;
    // getline drops the "\n" but leaves the "\r", so adding "\n" restores the full line ending.
    std::string kept = requestLine + "\n";
    while (std::getline(lines, line)) {
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::stoul(line.substr(15));
        if (strncasecmp(line.c_str(), "Expect:", 7) == 0) {
            expectContinue = true;
            // The go-ahead is given here, so the header is not passed on; the backend gets the
            // body together with the head.
            continue;
        }
        // Dropped because forward's caller adds "Connection: close", and two such headers could
        // contradict each other.
        if (strncasecmp(line.c_str(), "Connection:", 11) == 0) continue;
        kept += line + "\n";
    }
    // A client that sent Expect may hold its body back until this line comes. If the body is
    // already here in full, no go-ahead is needed.
    if (expectContinue && body.size() < length && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    if (!readUntil(fd, body, length)) return;

    Misbehaviour how = Misbehaviour::none;
    {
        std::lock_guard lock(mu_);
        // The query takes no part in the match: with the ending "/send", "/a/send?x=1" is compared
        // as "/a/send" and matches. An empty ending matches every path.
        std::string path = target.substr(0, target.find('?'));
        if (how_ != Misbehaviour::none && path.size() >= pathEnd_.size() &&
            path.compare(path.size() - pathEnd_.size(), pathEnd_.size(), pathEnd_) == 0) {
            how = how_;
        }
    }
    if (how == Misbehaviour::none) {
        forward(fd, kept + "Connection: close\r\n\r\n", body);
        return;
    }
    // Counted before the reply starts, so a test can see it while a trickle is still running.
    spoiled_++;
    misbehave(fd, how);
}

void MsFront::forward(int fd, const std::string& head, const std::string& body) {
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(backendPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && sendAll(up, head + body)) {
        std::string reply;
        // SIZE_MAX bytes never come, so false is the normal result here and is ignored; whatever
        // arrived is passed on.
        readUntil(up, reply, SIZE_MAX);  // to the end: the fake closes after one reply
        sendAll(fd, reply);
    }
    close(up);
}

void MsFront::misbehave(int fd, Misbehaviour how) {
    switch (how) {
        case Misbehaviour::none: return;
        case Misbehaviour::cutHeader:
            sendAll(fd, "HTTP/1.1 202 Acce");
            return;
        case Misbehaviour::garbage:
            sendAll(fd, randomBytes(10 << 20));
            return;
        case Misbehaviour::garbageBody:
            // Both sizes are 10485760, so the length given is true: the HTTP framing is sound and
            // only the content is bad.
            sendAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(10 << 20) + "\r\n\r\n" + randomBytes(10 << 20));
            return;
        case Misbehaviour::trickle: {
            // Told to behave again, it stops trickling and closes: that attempt fails at once.
            const unsigned scriptNow = script_.load();
            auto behaving = [&] { return stopping_ || script_.load() != scriptNow; };
            const std::string reply = "HTTP/1.1 202 Accepted\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, ' ');
            for (char c : reply) {
                if (behaving() || !sendAll(fd, std::string(1, c))) return;
                // A second between bytes, cut short when the client leaves or the front stops.
                pollfd p{fd, POLLIN | POLLRDHUP, 0};
                // Ten waits of 100 ms make up the second, so a new script or a stop is noticed
                // within about a tenth of it. The request was read before, so any event on the
                // socket ends the reply.
                for (int i = 0; i < 10 && !behaving(); i++) {
                    if (poll(&p, 1, 100) > 0) return;
                }
            }
            return;
        }
    }
}

}  // namespace ferrovane::testing
