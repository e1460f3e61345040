#include "relay/listen.h"

#include "net/tcp.h"
#include "relay/certificate.h"
#include "relay/copier_listener.h"
#include "relay/session.h"
#include "relay/watched_conn.h"
#include "smtp/server.h"
#include "store/config.h"

namespace ferrovane::relay {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t maxMessageBytes = 62914560;  // 60 MiB
// Of a command line (and an AUTH response). Message data is not read in lines, so a
// copier that sends a whole scan without a line break is not held to this.
constexpr size_t maxLineLength = 64 * 1024;

// A scan may take as long as the copier's link needs while bytes keep coming; a copier
// that stalls is cut off after the usual read time limit, and no scan takes longer than
// half an hour in all.
std::chrono::nanoseconds messageIdleTimeout = 120s;
std::chrono::nanoseconds messageTimeout = 30min;

smtp::Options copierOptions(TLSConfig tls) {
    smtp::Options o;
    o.domain = "ferrovane";
    o.backend = std::make_shared<backend>();
    o.allowInsecureAuth = true;
    o.maxMessageBytes = maxMessageBytes;
    o.maxRecipients = maxRecipients;
    o.maxLineLength = maxLineLength;
    o.readTimeout = 120s;
    o.writeTimeout = 120s;
    o.messageIdleTimeout = messageIdleTimeout;
    o.messageTimeout = messageTimeout;
    // A host outside the local network, once refused, may not hold one of the copiers'
    // connection places with NOOPs.
    o.refusedGrace = 10s;
    o.tls = std::move(tls);
    o.fixCommand = [](net::Conn& conn, const std::string& line) {
        watchedConn* w = watched(conn);
        return w ? w->command(line) : line;
    };
    // The engine's own complaints (broken connections, failed STARTTLS) go nowhere: what
    // people need to know is written by the copier diagnosis.
    o.errorLog = nullptr;
    // The copier listener bounds the connections, counting those still being classified,
    // which the engine never sees.
    o.maxConnections = 0;
    return o;
}

class copierServer : public CopierServer {
public:
    copierServer(smtp::Options options, std::unique_ptr<copierListener> listener)
        : listener_(std::move(listener)), server_(std::move(options)) {}
    ~copierServer() override { close(); }

    void serve() override { server_.serve(*listener_); }
    void close() override {
        server_.close();
        listener_->close();  // also when serve() never ran
    }
    void shutdown(std::chrono::nanoseconds grace) override {
        server_.shutdown(grace);
        listener_->close();
    }
    int port() const override { return listener_->addr().port; }

private:
    std::unique_ptr<copierListener> listener_;  // outlives the server that serves it
    smtp::Server server_;
};

}  // namespace

void setMessageTimeLimitsForTest(std::chrono::nanoseconds idle, std::chrono::nanoseconds total) {
    messageIdleTimeout = idle;
    messageTimeout = total;
}

Result<std::unique_ptr<CopierServer>> listenSMTP(int port) {
    TLSConfig tls;
    if (store::getConfig().AcceptTLS) {
        auto made = copierTLS();
        if (!made) {
            return fail(Error::wrapping("couldn't make a certificate for SSL/TLS: " + made.error().text(), made.error(),
                                        ErrorKind::certificate));
        }
        tls = *made;
    }
    auto tcp = net::listenTCP(port);
    if (!tcp) return fail(tcp.error());
    auto listener = newCopierListener(std::move(*tcp), tls);
    return std::unique_ptr<CopierServer>(std::make_unique<copierServer>(copierOptions(tls), std::move(listener)));
}

}  // namespace ferrovane::relay
