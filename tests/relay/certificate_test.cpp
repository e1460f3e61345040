#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/text.h"
#include "common/time.h"
#include "graph/x509.h"
#include "one_handshake.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "relay/certificate.h"
#include "support/loopback.h"

namespace ferrovane::relay {
namespace {

X509* certOf(const TLSConfig& ctx) { return SSL_CTX_get0_certificate(ctx.get()); }

int64_t unixOf(const ASN1_TIME* t) { return graph::timeOf(t).unixSeconds(); }

std::string nameField(X509_NAME* name, int nid) {
    char buf[256] = {};
    if (X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf) < 0) return "";
    return buf;
}

struct AltNames {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
};

AltNames altNames(X509* cert) {
    AltNames out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) {
            out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                 ASN1_STRING_length(g->d.dNSName));
        } else if (g->type == GEN_IPADD) {
            const uint8_t* bytes = ASN1_STRING_get0_data(g->d.iPAddress);
            out.ips.push_back(platform::ipText({bytes, bytes + ASN1_STRING_length(g->d.iPAddress)}));
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// One certificate shared by the tests that only look at it: RSA keys take a while.
class CertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setClock([] { return Time::fromUnix(fixedNow, 0, 3600); });
        auto made = makeCopierTLS("OFFICE-PC", {"192.168.1.20", "10.0.0.7", "not an address"});
        setClock(nullptr);
        ASSERT_TRUE(made) << made.error().text();
        ctx_ = new TLSConfig(*made);
    }
    static void TearDownTestSuite() {
        delete ctx_;
        ctx_ = nullptr;
    }
    static X509* cert() { return certOf(*ctx_); }

    static constexpr int64_t fixedNow = 1709208000;  // 2024-02-29 12:00:00 UTC
    static TLSConfig* ctx_;
};
TLSConfig* CertificateTest::ctx_ = nullptr;

TEST_F(CertificateTest, ValidFromYesterdayForTwentyCalendarYears) {
    EXPECT_EQ(unixOf(X509_get0_notBefore(cert())), fixedNow - 24 * 3600);
    // 2044-02-29 exists: the same moment twenty calendar years on.
    EXPECT_EQ(unixOf(X509_get0_notAfter(cert())), 2340360000);
}

TEST_F(CertificateTest, NamesKeyAndUsage) {
    EXPECT_EQ(nameField(X509_get_subject_name(cert()), NID_commonName), "Ferrovane");
    EXPECT_EQ(nameField(X509_get_subject_name(cert()), NID_organizationName), "Ferrovane");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert()), X509_get_issuer_name(cert())), 0);
    EXPECT_EQ(X509_get_version(cert()), X509_VERSION_3);

    EVP_PKEY* key = X509_get0_pubkey(cert());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(X509_verify(cert(), key), 1) << "self-signed with its own key";

    EXPECT_EQ(X509_get_key_usage(cert()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(cert()), static_cast<uint32_t>(XKU_SSL_SERVER));
}

TEST_F(CertificateTest, AltNamesInOrder) {
    AltNames names = altNames(cert());
    EXPECT_EQ(names.dns, (std::vector<std::string>{"OFFICE-PC", "localhost"}));
    EXPECT_EQ(names.ips, (std::vector<std::string>{"192.168.1.20", "10.0.0.7"}));
}

TEST(CertificateMakeTest, UnknownComputerAndNoAddresses) {
    auto made = makeCopierTLS(platform::hostnameFrom(std::nullopt), {});
    ASSERT_TRUE(made) << made.error().text();
    X509* cert = certOf(*made);
    AltNames names = altNames(cert);
    EXPECT_EQ(names.dns, (std::vector<std::string>{"this PC", "localhost"}));
    EXPECT_TRUE(names.ips.empty());

    // Real clock: validity within a minute of a day back and twenty years on.
    int64_t now = std::time(nullptr);
    EXPECT_NEAR(unixOf(X509_get0_notBefore(cert)), now - 24 * 3600, 60);
    CivilTime later = Time::fromUnix(now).civil();
    later.year += 20;
    EXPECT_NEAR(unixOf(X509_get0_notAfter(cert)), Time::fromCivil(later, 0).unixSeconds(), 60);
}

TEST(CertificateMakeTest, FreshSerialBelowTwoToThe62) {
    uint64_t seen[2] = {};
    for (uint64_t& serial : seen) {
        auto made = makeCopierTLS("pc", {});
        ASSERT_TRUE(made) << made.error().text();
        ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(certOf(*made))), 1);
        EXPECT_LT(serial, uint64_t(1) << 62);
    }
    EXPECT_NE(seen[0], seen[1]);
}

TEST(CopierTLSTest, MadeOnceForTheProcess) {
    auto first = copierTLS();
    ASSERT_TRUE(first) << first.error().text();
    std::vector<std::thread> threads;
    std::vector<SSL_CTX*> seen(4, nullptr);
    for (size_t i = 0; i < seen.size(); i++)
        threads.emplace_back([&, i] {
            auto again = copierTLS();
            if (again) seen[i] = again->get();
        });
    for (auto& t : threads) t.join();
    for (SSL_CTX* p : seen) EXPECT_EQ(p, first->get());

    AltNames names = altNames(certOf(*first));
    ASSERT_EQ(names.dns.size(), 2u);
    EXPECT_EQ(names.dns[0], platform::hostname());
    EXPECT_EQ(names.dns[1], "localhost");
}

TEST(CopierTLSTest, LegacySettingsStayOnItsOwnContext) {
    auto ctx = copierTLS();
    ASSERT_TRUE(ctx) << ctx.error().text();
    EXPECT_EQ(SSL_CTX_get_security_level(ctx->get()), 0);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_VERSION);
    // Outgoing HTTPS contexts made afterwards keep the library's defaults.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> other(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_NE(other, nullptr);
    EXPECT_GE(SSL_CTX_get_security_level(other.get()), 1);
}

// The OpenSSL on our machines can no longer offer 3DES or RC4, so these clients are a
// hand-made TLS 1.2 ClientHello that offers only the given suites.
std::string clientHello(const std::vector<uint16_t>& suites) {
    std::string body;
    body += "\x03\x03";                // TLS 1.2
    body += std::string(32, '\x42');   // client random
    body += '\0';                      // no session id
    uint16_t n = static_cast<uint16_t>(suites.size() * 2);
    body += static_cast<char>(n >> 8);
    body += static_cast<char>(n & 0xff);
    for (uint16_t s : suites) {
        body += static_cast<char>(s >> 8);
        body += static_cast<char>(s & 0xff);
    }
    body += "\x01";  // one compression method:
    body += '\0';    // none
    std::string hs = "\x01";
    hs += '\0';
    hs += static_cast<char>(body.size() >> 8);
    hs += static_cast<char>(body.size() & 0xff);
    hs += body;
    std::string record = "\x16\x03\x01";
    record += static_cast<char>(hs.size() >> 8);
    record += static_cast<char>(hs.size() & 0xff);
    return record + hs;
}

TEST(CopierTLSHandshakeTest, WeakSuitesAreRefused) {
    auto ctx = copierTLS();
    ASSERT_TRUE(ctx) << ctx.error().text();
    struct Case {
        const char* name;
        std::vector<uint16_t> suites;
    };
    const Case cases[] = {
        {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", {0x000A}},
        {"RC4", {0x0005, 0x0004}},
        {"ECDHE 3DES and RC4", {0xC012, 0xC011}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneHandshake server(*ctx);
        testing::Socket client = testing::connectLoopback(server.port());
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.sendAll(clientHello(c.suites)));
        std::string reply = client.receive(7);
        client.close();
        server.finish();
        EXPECT_FALSE(server.ok);
        EXPECT_NE(server.error.find("no shared cipher"), std::string::npos) << server.error;
        // A fatal handshake_failure alert.
        ASSERT_EQ(reply.size(), 7u);
        EXPECT_EQ(reply[0], '\x15');
        EXPECT_EQ(reply[5], '\x02');
        EXPECT_EQ(reply[6], '\x28');
    }
}

}  // namespace
}  // namespace ferrovane::relay
