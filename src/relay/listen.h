#pragma once
// The copier SMTP server as the run loop sees it: made by `listenSMTP` for a port, served
// on its own task until closed.

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"

namespace ferrovane::relay {

class CopierServer {
public:
    virtual ~CopierServer() = default;
    // Serves the listener until the server is closed.
    virtual void serve() = 0;
    // Closes the listener and every open copier connection; serve() then returns.
    virtual void close() = 0;
    // Stops taking copiers and closes the idle connections; a scan that is coming in is
    // taken in and answered if that takes no longer than `grace`. serve() then returns.
    virtual void shutdown(std::chrono::nanoseconds grace) {
        (void)grace;
        close();
    }
    // The port it listens on (the one picked by the system when asked for port 0).
    virtual int port() const { return 0; }
};

// Builds the copier server and its listener on ":port" (every interface, both address
// families) without serving yet. When the settings accept TLS from copiers, STARTTLS and
// implicit TLS are offered with the copier certificate; a failure to make it is an error
// of kind `certificate` and nothing listens.
Result<std::unique_ptr<CopierServer>> listenSMTP(int port);

// How long a copier may leave an incoming scan without sending more of it (120 seconds),
// and how long one scan may take in all (30 minutes). Tests shorten them before the server
// is built.
void setMessageTimeLimitsForTest(std::chrono::nanoseconds idle, std::chrono::nanoseconds total);

}  // namespace ferrovane::relay
