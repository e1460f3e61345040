#pragma once
// The SMTP engine's view of Ferrovane: `backend` opens a `session` only for copiers on the
// local network, and the session takes any sender, up to 100 recipients and any
// credentials, and puts each message in the spool queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smtp/session.h"

namespace ferrovane::relay {

class watchedConn;

inline constexpr int maxRecipients = 100;
// Of one recipient address: far beyond any real one, and it keeps what a message's
// recipients can take in memory and in its spool record small.
inline constexpr size_t maxAddressLength = 1024;

class backend : public smtp::Backend {
public:
    smtp::SMTPResult<std::unique_ptr<smtp::Session>> newSession(const smtp::ConnectionInfo& info) override;
};

class session : public smtp::Session {
public:
    session(std::vector<uint8_t> ip, watchedConn* conn) : ip_(std::move(ip)), conn_(conn) {}

    std::vector<std::string> authMechanisms() override;
    smtp::SMTPResult<std::unique_ptr<smtp::sasl::Server>> auth(const std::string& mechanism) override;
    smtp::Status mail(const std::string& from, const smtp::MailOptions& options) override;
    smtp::Status rcpt(const std::string& to, const smtp::RcptOptions& options) override;
    smtp::Status data(smtp::DataReader& reader) override;
    void reset() override;
    void logout() override {}

    const std::string& from() const { return from_; }
    const std::vector<std::string>& rcpts() const { return rcpts_; }

private:
    std::vector<uint8_t> ip_;
    std::string from_;
    std::vector<std::string> rcpts_;
    watchedConn* conn_;  // the copier connection under any TLS, or null; outlives the session
};

// AUTH LOGIN that accepts any user name and password: "Username:" (unless the name came
// with the AUTH command), then "Password:", then done.
class anyLogin : public smtp::sasl::Server {
public:
    smtp::sasl::Step next(const std::optional<std::string>& response) override;

private:
    int step_ = 0;
};

// The copier connection beneath any TLS layers, or null when there is none.
watchedConn* watched(net::Conn& conn);

}  // namespace ferrovane::relay
