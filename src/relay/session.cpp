/*
 * Takes mail from copiers over SMTP and hands each message to the spool queue. The backend checks
 * the peer's address once, when the connection opens, and a session then serves that connection.
 * The session gathers recipients one by one, and data() streams the body into a SpoolWriter and
 * commits it with those recipients. Only after a successful commit does it log the scan, update
 * the configuration and call kick(). Clearing the recipients between messages is left to reset().
 */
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

// Peels off TLS layers one at a time, so TLS inside TLS works too. The result is null when the
// innermost connection is of another type, so callers must check it.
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

// A mechanism other than LOGIN gets the PLAIN server, whose check returns an empty Error, meaning
// success, for whatever it is given.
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
    // With 99 stored the 100th is still taken; with 100 stored the next gets 452, and those
    // already accepted stay.
    if (rcpts_.size() > maxRecipients - 1) return smtp::refuse(452, "Too many recipients");
    rcpts_.push_back(to);
    return {};
}

namespace {

// The message goes to the spool as it comes, through this much memory per connection.
constexpr size_t spoolBuffer = 256 * 1024;

smtp::Status couldntSave(const std::string& ip, const Error& err) {
    store::logf("Couldn't save a scan from %s: %s", ip.c_str(), err.text().c_str());
    return smtp::refuse(451, "Couldn't save the message; try again");
}

}  // namespace

smtp::Status session::data(smtp::DataReader& reader) {
    std::string ip = ipText(ip_);
    // Checked before the writer is created, so a refused scan leaves no file in the queue folder.
    if (store::getConfig().Account.empty()) {
        // Not read: the engine drops the message, and the copier may try again later.
        store::logf("Refused a scan from %s: not signed in to Microsoft 365 yet", ip.c_str());
        return smtp::refuse(451, "Ferrovane isn't signed in yet; open http://localhost:2526");
    }
    auto writer = SpoolWriter::create();
    if (!writer) return couldntSave(ip, writer.error());

    std::unique_ptr<char[]> buf(new char[spoolBuffer]);
    size_t filled = 0;
    for (;;) {
        auto r = reader.read(buf.get() + filled, spoolBuffer - filled);
        if (!r) {
            // The engine answers this itself (552 for a message over the limit, 421 when it
            // stopped coming, nothing for a lost connection); the writer removes the part.
            if (r.error().is(ErrorKind::timeout)) {
                store::logf("Cut off a scan from %s: %s. The copier's network link is too slow or keeps dropping; "
                            "check its cable or Wi-Fi, then scan again.",
                            ip.c_str(), r.error().text().c_str());
            }
            return smtp::refuse(451, r.error().text());
        }
        filled += *r;
        bool end = *r == 0;
        // Writing out a full buffer at once keeps the space offered to read() above zero, so a
        // result of 0 can only mean the end. A 600 KB message becomes writes of 256, 256 and 88
        // KB.
        if (filled == spoolBuffer || (end && filled > 0)) {
            if (Error err = (*writer)->write(std::string_view(buf.get(), filled))) return couldntSave(ip, err);
            filled = 0;
        }
        if (end) break;
    }
    // Success is reported only once message and record are both on disk; an error here answers
    // 451, so the copier keeps responsibility for the scan.
    if (Error err = (*writer)->commit(rcpts_)) return couldntSave(ip, err);

    store::logf("Received a scan from %s for %s (%s)", ip.c_str(), join(rcpts_, ", ").c_str(),
                size((*writer)->size()).c_str());
    store::updateConfig([&](store::Config& c) {
        c.LastReceived = Time::now();
        c.LastCopier = ip;
    });
    kick();
    return {};
}

// Without this, the next message on the connection would also go to the previous one's recipients.
// The address and connection stay, as they belong to the whole session.
void session::reset() {
    from_.clear();
    rcpts_.clear();
}

// Without a name up front the steps run 0, 1, 2: "Username:", "Password:", done. With one, step 0
// jumps to 2, so the next reply, the password, finishes. An empty first response counts as no
// name.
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
