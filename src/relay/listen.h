#pragma once
// The copier SMTP server as the run loop sees it: made by `listenSMTP` for a port, served
// on its own task until closed.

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
};

// Builds the copier server and its listener on ":port" without serving yet. A failure to
// make the certificate is an error of kind `certificate`.
Result<std::unique_ptr<CopierServer>> listenSMTP(int port);

}  // namespace ferrovane::relay
