#include "support/loopback.h"

#include <algorithm>
#include <optional>

namespace ferrovane::testing {

namespace {

using platform::Endpoint;
using Clock = std::chrono::steady_clock;

const Endpoint loopback{{127, 0, 0, 1}, 0};

// Waits for `what` until the deadline; false when the time is up or the wait failed.
bool ready(platform::SocketHandle s, platform::Ready what, Clock::time_point deadline) {
    auto waited = platform::waitFor(s, what, nullptr, deadline);
    return waited && *waited == platform::Wait::ready;
}

}  // namespace

int closedLoopbackPort() {
    LoopbackListener listener;
    return listener.port();
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        s_ = std::exchange(other.s_, platform::noSocket);
    }
    return *this;
}

void Socket::close() {
    platform::closeSocket(s_);
    s_ = platform::noSocket;
}

bool Socket::sendAll(std::string_view bytes, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (ok() && !bytes.empty()) {
        auto sent = platform::send(s_, bytes.data(), bytes.size());
        if (!sent) return false;
        if (!*sent) {
            if (!ready(s_, platform::Ready::toWrite, deadline)) return false;
            continue;
        }
        bytes.remove_prefix(**sent);
    }
    return ok();
}

std::string Socket::receiveUntil(std::string_view end, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string got;
    char buf[4096];
    while (ok() && (end.empty() || got.find(end) == std::string::npos)) {
        auto n = platform::receive(s_, buf, sizeof buf);
        if (!n) break;  // an error
        if (!*n) {      // nothing yet: wait for it
            if (!ready(s_, platform::Ready::toRead, deadline)) break;
            continue;
        }
        if (**n == 0) break;  // the peer's end
        got.append(buf, **n);
    }
    return got;
}

std::string Socket::receive(size_t want, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string got;
    char buf[4096];
    while (ok() && got.size() < want) {
        auto n = platform::receive(s_, buf, std::min(sizeof buf, want - got.size()));
        if (!n) break;  // an error
        if (!*n) {      // nothing yet: wait for it
            if (!ready(s_, platform::Ready::toRead, deadline)) break;
            continue;
        }
        if (**n == 0) break;  // the peer's end
        got.append(buf, **n);
    }
    return got;
}

LoopbackListener::LoopbackListener() {
    auto s = platform::openTCP(platform::Family::ipv4);
    if (!s) return;
    Socket socket(*s);
    if (platform::listenOn(socket.get(), loopback)) return;
    port_ = platform::localEndpoint(socket.get()).port;
    socket_ = std::move(socket);
}

Socket LoopbackListener::accept(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto next = platform::acceptNext(socket_.get());
        if (!next) return Socket();
        if (*next) {
            platform::setUpConnection(**next);
            return Socket(**next);
        }
        if (!ready(socket_.get(), platform::Ready::toRead, deadline)) return Socket();
    }
}

Socket connectLoopback(int port) {
    auto s = platform::openTCP(platform::Family::ipv4);
    if (!s) return Socket();
    Socket socket(*s);
    Endpoint to = loopback;
    to.port = port;
    auto connected = platform::connectWithin(socket.get(), to, Clock::now() + std::chrono::seconds(30));
    if (!connected || *connected != platform::Wait::ready) return Socket();
    platform::setUpConnection(socket.get());
    return socket;
}

}  // namespace ferrovane::testing
