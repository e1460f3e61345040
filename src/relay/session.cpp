#include "relay/session.h"

#include "common/process.h"
#include "common/text.h"
#include "common/time.h"
#include "net/tls.h"
#include "relay/local_network.h"
#include "relay/refusals.h"
#include "relay/spool.h"
#include "relay/watched_conn.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::relay {

watchedConn* watched(net::Conn& conn) {
    net::Conn* c = &conn;
    while (auto* tls = dynamic_cast<net::TlsConn*>(c)) c = tls->underlying();
    return dynamic_cast<watchedConn*>(c);
}

smtp::SMTPResult<std::unique_ptr<smtp::Session>> backend::newSession(const smtp::ConnectionInfo& info) {
    std::vector<uint8_t> ip = remoteIP(info.conn);
    if (!localNetwork(ip)) {
        logRefusal(ip);
        return smtp::refuse(554, "Ferrovane only accepts mail from the local network");
    }
    return std::make_unique<session>(std::move(ip), watched(info.conn));
}

std::vector<std::string> session::authMechanisms() { return {"PLAIN", "LOGIN"}; }

smtp::SMTPResult<std::unique_ptr<smtp::sasl::Server>> session::auth(const std::string& mechanism) {
    // Copiers are set up with whatever credentials someone typed in; none of them matter.
    if (mechanism == "LOGIN") return std::make_unique<anyLogin>();
    return smtp::sasl::newPlainServer([](const std::string&, const std::string&, const std::string&) { return Error(); });
}

smtp::Status session::mail(const std::string& from, const smtp::MailOptions&) {
    from_ = from;
    if (conn_ != nullptr) conn_->setSentMail();
    return {};
}

smtp::Status session::rcpt(const std::string& to, const smtp::RcptOptions&) {
    if (to.size() > maxAddressLength) {
        return smtp::refuse(501, {5, 1, 3}, "Recipient address too long; Ferrovane takes addresses of up to 1024 characters");
    }
    if (rcpts_.size() > maxRecipients - 1) return smtp::refuse(452, "Too many recipients");
    rcpts_.push_back(to);
    return {};
}

smtp::Status session::data(smtp::DataReader& reader) {
    std::string ip = ipText(ip_);
    if (store::getConfig().Account.empty()) {
        // Not read: the engine drops the message, and the copier may try again later.
        store::logf("Refused a scan from %s: not signed in to Microsoft 365 yet", ip.c_str());
        return smtp::refuse(451, "Ferrovane isn't signed in yet; open http://localhost:2526");
    }
    auto message = reader.readAll();
    if (!message) {
        // The engine answers this itself (552 for a message over the limit, nothing for a
        // lost connection).
        return smtp::refuse(451, message.error().text());
    }
    if (Error err = enqueue(*message, rcpts_)) {
        store::logf("Couldn't save a scan from %s: %s", ip.c_str(), err.text().c_str());
        return smtp::refuse(451, "Couldn't save the message; try again");
    }
    store::logf("Received a scan from %s for %s (%s)", ip.c_str(), join(rcpts_, ", ").c_str(),
                size(static_cast<int64_t>(message->size())).c_str());
    store::updateConfig([&](store::Config& c) {
        c.LastReceived = Time::now();
        c.LastCopier = ip;
    });
    kick();
    return {};
}

void session::reset() {
    from_.clear();
    rcpts_.clear();
}

smtp::sasl::Step anyLogin::next(const std::optional<std::string>& response) {
    int old = step_++;
    if (old == 0) {
        if (!response || response->empty()) return {"Username:", false, {}};
        step_ = 2;  // the user name came with the AUTH command
        return {"Password:", false, {}};
    }
    if (old == 1) return {"Password:", false, {}};
    return {"", true, {}};
}

}  // namespace ferrovane::relay
