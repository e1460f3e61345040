// The cipher suite a copier gets over SSL/TLS, from openssl s_client against the service:
// authenticated encryption whenever the copier offers it, and the old CBC suite for a
// copier that has nothing else.
#include <gtest/gtest.h>

#include "e2e/intake_fixture.h"

namespace ferrovane::testing {
namespace {

class TLSSuiteTest : public IntakeTest {};

// The suite the handshake settled on, as s_client reports it.
std::string negotiated(const Finished& r) {
    const std::string marker = "Ciphersuite: ";
    std::string all = r.out + r.err;
    size_t at = all.find(marker);
    if (at == std::string::npos) return "(none)\n" + all;
    at += marker.size();
    return all.substr(at, all.find('\n', at) - at);
}

TEST_F(TLSSuiteTest, AEADFirstAndTheOldSuiteStillWorks) {
    start({.acceptTLS = true});
    struct Case {
        std::string offered;
        std::string expected;
    };
    const Case cases[] = {
        // CBC first in the copier's list: the server's order decides.
        {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA"},
    };
    for (const auto& c : cases) {
        for (bool startTLS : {true, false}) {
            SCOPED_TRACE(c.offered + (startTLS ? " over STARTTLS" : " from the first byte"));
            std::vector<std::string> argv{openssl, "s_client", "-connect", "127.0.0.1:25", "-brief", "-crlf",
                                          "-tls1_2", "-cipher", c.offered};
            if (startTLS) argv.insert(argv.end(), {"-starttls", "smtp"});
            Finished r = runProgram(argv, {}, "QUIT\n", 60s);
            EXPECT_EQ(negotiated(r), c.expected);
        }
    }
}

}  // namespace
}  // namespace ferrovane::testing
