// A copier's connection as the listener hands it to the SMTP engine: the first byte looked
// at (a TLS handshake record while TLS is off is refused with a diagnosis, anything else is
// plain SMTP and the byte is handed back), the careless-command repairs on the wire, and
// the copier session that puts each message in the spool. The first input byte is not
// sent: its low six bits set how many bytes each network read hands out (0: all asked for).
//
// Beyond not crashing it checks that every line the copier gets is a well-formed reply,
// that every scan in the spool is byte for byte what the copier sent after DATA (dot-stuffing
// undone) or in its BDAT chunks, the repairs never touching message data, and that each scan
// has a readable record naming at most the allowed number of recipients.
#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "relay/diagnosis.h"
#include "relay/session.h"
#include "relay/spool.h"
#include "relay/watched_conn.h"
#include "smtp/connection.h"
#include "store/config.h"
#include "support.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchDataDir();
    store::loadConfig();
    store::updateConfig([](store::Config& c) { c.Account = "scans@example.com"; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<uint8_t> ip = {192, 168, 1, 20};

    // As the listener does: one byte read, then the decision.
    auto tcp = std::make_unique<fuzz::MemoryConn>(input, data[0] & 0x3f);
    char first = 0;
    (void)tcp->read(&first, 1);
    auto watched = std::make_shared<relay::watchedConn>(std::move(tcp), ip, false);
    if (first == 0x16) {
        watched->setSentMail();
        relay::copierProblem(ip, relay::problemSSL);
        relay::resetProblemsForTest();
        watched->close();
        return 0;
    }
    watched->setPeeked(std::string(1, first));
    auto* memory = static_cast<fuzz::MemoryConn*>(watched->underlying());

    smtp::Options options;
    options.domain = "ferrovane";
    options.backend = std::make_shared<relay::backend>();
    options.allowInsecureAuth = true;
    options.maxMessageBytes = 65536;
    options.maxRecipients = relay::maxRecipients;
    options.maxLineLength = 1000;
    smtp::Connection(options, watched).run();
    relay::resetProblemsForTest();

    fuzz::checkReplies(memory->output());
    std::string queue = relay::queueDir();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(queue, ec)) {
        std::string path = entry.path().string();
        if (entry.path().extension() != ".eml") continue;
        auto message = platform::readFile(path);
        fuzz::check(bool(message), "a spooled scan that cannot be read back", path);
        fuzz::check(fuzz::cameFromInput(*message, input), "a spooled scan that is not what the copier sent", *message);
        std::string json = path.substr(0, path.size() - 4) + ".json";
        auto record = relay::readQueued(json);
        fuzz::check(bool(record), "a spooled scan without a readable record", json);
        fuzz::check(!record->Rcpts.empty() && record->Rcpts.size() <= size_t(relay::maxRecipients),
                    "a spooled scan with no recipients or too many", json);
    }
    fuzz::emptyFolder(queue);
    return 0;
}
