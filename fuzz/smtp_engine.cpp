// The SMTP engine fed one client's whole byte stream: commands, pipelining, DATA and BDAT,
// AUTH exchanges, STARTTLS (refused: no TLS here). The first input byte is not sent: its
// low six bits set how many bytes each network read hands out (0: all that is asked for),
// bit 6 allows AUTH without TLS.
//
// Beyond not crashing it checks that every line the client gets is a well-formed reply, and
// that every message the engine hands over is what the client sent: dot-stuffing undone
// exactly (or BDAT chunks joined), byte for byte, and below the size limit.
#include <memory>

#include "smtp/connection.h"
#include "smtp/sasl.h"
#include "support.h"

using namespace ferrovane;

namespace {

constexpr uint64_t sizeLimit = 4096;

struct Seen {
    std::vector<std::string> messages;
};

// LOGIN that takes any name and password.
class AnyLogin : public smtp::sasl::Server {
public:
    smtp::sasl::Step next(const std::optional<std::string>& response) override {
        int step = step_++;
        if (step == 0 && (!response || response->empty())) return {"Username:", false, {}};
        if (step <= 1) {
            step_ = 2;
            return {"Password:", false, {}};
        }
        return {"", true, {}};
    }

private:
    int step_ = 0;
};

class FuzzSession : public smtp::Session {
public:
    explicit FuzzSession(Seen& seen) : seen_(seen) {}
    std::vector<std::string> authMechanisms() override { return {"PLAIN", "LOGIN"}; }
    smtp::SMTPResult<std::unique_ptr<smtp::sasl::Server>> auth(const std::string& mechanism) override {
        if (mechanism == "LOGIN") return std::make_unique<AnyLogin>();
        if (mechanism != "PLAIN") return smtp::refuse(504, smtp::EnhancedCode{5, 5, 4}, "Unsupported mechanism");
        return smtp::sasl::newPlainServer([](const std::string&, const std::string&, const std::string& pass) {
            return pass == "wrong" ? Error("invalid credentials") : Error();
        });
    }
    smtp::Status mail(const std::string& from, const smtp::MailOptions&) override {
        if (from == "refused@example.com") return smtp::refuse(550, smtp::EnhancedCode{5, 7, 1}, "Sender refused");
        return {};
    }
    smtp::Status rcpt(const std::string& to, const smtp::RcptOptions&) override {
        if (to == "full@example.com") return smtp::refuse(452, "Too many recipients");
        return {};
    }
    smtp::Status data(smtp::DataReader& reader) override {
        auto body = reader.readAll();
        if (!body) return smtp::refuse(451, body.error().text());
        fuzz::check(body->size() < sizeLimit, "a message at or over the size limit was handed over");
        seen_.messages.push_back(std::move(*body));
        return {};
    }
    void reset() override {}
    void logout() override {}

private:
    Seen& seen_;
};

class FuzzBackend : public smtp::Backend {
public:
    explicit FuzzBackend(Seen& seen) : seen_(seen) {}
    smtp::SMTPResult<std::unique_ptr<smtp::Session>> newSession(const smtp::ConnectionInfo& info) override {
        if (info.hostname == "outsider") return smtp::refuse(554, "Not from here");
        return std::make_unique<FuzzSession>(seen_);
    }

private:
    Seen& seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    Seen seen;
    smtp::Options options;
    options.domain = "ferrovane";
    options.backend = std::make_shared<FuzzBackend>(seen);
    options.allowInsecureAuth = (data[0] & 0x40) != 0;
    options.maxMessageBytes = sizeLimit;
    options.maxRecipients = 5;
    options.maxLineLength = 512;

    auto conn = std::make_shared<fuzz::MemoryConn>(input, data[0] & 0x3f);
    smtp::Connection(options, conn).run();

    fuzz::checkReplies(conn->output());
    for (const std::string& message : seen.messages) {
        fuzz::check(fuzz::cameFromInput(message, input), "a message that is not what the client sent", message);
    }
    return 0;
}
