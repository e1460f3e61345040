// The copier's TLS with real clients: Debian's openssl s_client at each protocol version.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "one_handshake.h"
#include "relay/certificate.h"
#include "support/process.h"

namespace ferrovane::relay {
namespace {

// Each case gets a fresh one-connection server on the same shared context and one run of s_client.
// The protocol and suite are read from the server's side, so the client's printed output only
// matters as text for a failure.
TEST(CopierTLSHandshakeTest, OldAndNewClientsConnect) {
    auto ctx = copierTLS();
    ASSERT_TRUE(ctx) << ctx.error().text();
    struct Case {
        std::vector<std::string> options;
        std::string version;
        // Left empty where the suite isn't checked, as in the TLS 1.3 case.
        std::string cipher;
    };
    // @SECLEVEL=0 is for the client alone: at its usual security level OpenSSL would not take part
    // in TLS 1.0 or 1.1, and the case would fail before the server had any say.
    const Case cases[] = {
        {{"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"}, "TLSv1", "AES128-SHA"},
        {{"-tls1_1", "-cipher", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"}, "TLSv1.1", "ECDHE-RSA-AES256-SHA"},
        // The server's order decides: AES128-SHA comes before AES256-SHA.
        {{"-tls1_2", "-cipher", "AES256-SHA:AES128-SHA"}, "TLSv1.2", "AES128-SHA"},
        {{"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, "TLSv1.2", "AES256-GCM-SHA384"},
        // A client offering CBC first still gets authenticated encryption when it has it.
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384"}, "TLSv1.2",
         "ECDHE-RSA-AES256-GCM-SHA384"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-CHACHA20-POLY1305"}, "TLSv1.2",
         "ECDHE-RSA-CHACHA20-POLY1305"},
        {{"-tls1_2"}, "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
        // An old copier with only the ECDHE CBC suite still connects.
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, "TLSv1.2", "ECDHE-RSA-AES128-SHA"},
        {{"-tls1_3"}, "TLSv1.3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.options, " "));
        OneHandshake server(*ctx);
        ASSERT_NE(server.port(), 0);
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port())};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        testing::Finished client = testing::runProgram(argv, {}, "", std::chrono::seconds(60));
        // The result fields are read only after finish().
        server.finish();
        EXPECT_TRUE(server.ok) << server.error << "\n" << client.out << client.err;
        EXPECT_EQ(server.version, c.version);
        if (!c.cipher.empty()) {
            EXPECT_EQ(server.cipher, c.cipher);
        }
    }
}

// The client is willing to use both suites offered here, so the refusal has to come from the
// server's own list.
TEST(CopierTLSHandshakeTest, SuitesOutsideTheListAreRefused) {
    auto ctx = copierTLS();
    ASSERT_TRUE(ctx) << ctx.error().text();
    OneHandshake server(*ctx);
    testing::Finished client = testing::runProgram(
        {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-tls1_2", "-cipher",
         "AES128-SHA256:CAMELLIA128-SHA:@SECLEVEL=0"},
        {}, "", std::chrono::seconds(60));
    server.finish();
    EXPECT_FALSE(server.ok);
    // OpenSSL gives this reason when the offer and the list have nothing in common. Looking for it
    // keeps a handshake that broke for some other cause from passing as a refusal.
    EXPECT_NE(server.error.find("no shared cipher"), std::string::npos) << server.error;
    EXPECT_NE(client.exitCode, 0);
}

}  // namespace
}  // namespace ferrovane::relay
