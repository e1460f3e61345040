#pragma once
// `copierListener`: the listener the SMTP engine serves copiers on. It looks at the first
// byte of each local connection (in a thread of its own, so a slow copier never holds up
// the next) to tell implicit TLS from plain SMTP, completes or refuses implicit TLS with a
// diagnosis, and hands the engine a `watchedConn`, or TLS over one.
//
// It also bounds the copier connections open at once, counting those still being looked
// at as well as those the engine serves: one more is told "421" and closed at once.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "net/tcp.h"
#include "relay/certificate.h"

namespace ferrovane::relay {

inline constexpr int maxCopierConnections = 256;

// How long a connection may stay silent before it counts as plain SMTP, and how long an
// implicit TLS handshake may take.
struct ClassifyTimes {
    std::chrono::milliseconds peek{700};
    std::chrono::milliseconds handshake{15000};
};

class copierListener : public net::Listener {
public:
    // The next classified connection. The first call starts accepting.
    Result<std::unique_ptr<net::Conn>> accept() override;
    // Stops accepting; connections still being classified or waiting are closed without
    // a diagnosis. Later calls return what the first one did.
    Error close() override;
    net::Address addr() const override;

    // Copier connections open now (being classified, waiting, or served by the engine).
    int open() const;

    ~copierListener() override;
    struct State;

private:
    friend std::unique_ptr<copierListener> newCopierListener(std::unique_ptr<net::Listener>, TLSConfig, int,
                                                             ClassifyTimes);
    copierListener() = default;

    std::shared_ptr<State> state_;
    std::once_flag start_;
    std::thread looping_;
};

// Wraps a TCP listener. `tls` is the copier TLS configuration, or null when TLS for
// copiers is off.
std::unique_ptr<copierListener> newCopierListener(std::unique_ptr<net::Listener> tcp, TLSConfig tls,
                                                  int maxConnections = maxCopierConnections,
                                                  ClassifyTimes times = {});

}  // namespace ferrovane::relay
