#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/text.h"
#include "common/time.h"
#include "platform/platform.h"
#include "relay/certificate.h"
#include "support/process.h"

namespace ferrovane::relay {
namespace {

X509* certOf(const TLSConfig& ctx) { return SSL_CTX_get0_certificate(ctx.get()); }

int64_t unixOf(const ASN1_TIME* t) {
    tm parts{};
    if (ASN1_TIME_to_tm(t, &parts) != 1) return 0;
    return static_cast<int64_t>(timegm(&parts));
}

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
            char text[INET6_ADDRSTRLEN] = {};
            int family = ASN1_STRING_length(g->d.iPAddress) == 4 ? AF_INET : AF_INET6;
            inet_ntop(family, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text);
            out.ips.emplace_back(text);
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
    tm parts{};
    time_t t = now;
    gmtime_r(&t, &parts);
    parts.tm_year += 20;
    EXPECT_NEAR(unixOf(X509_get0_notAfter(cert)), timegm(&parts), 60);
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

// A loopback TLS server that accepts one connection with the copier configuration and
// records how the handshake ended.
class OneHandshake {
public:
    explicit OneHandshake(TLSConfig ctx) : ctx_(std::move(ctx)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneHandshake() {
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    // Waits for the handshake to end.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

    bool ok = false;
    std::string version, cipher, error;

private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) {
            error = "no connection";
            return;
        }
        int fd = accept(listener_, nullptr, nullptr);
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_.get());
        SSL_set_fd(ssl, fd);
        ERR_clear_error();
        if (SSL_accept(ssl) == 1) {
            ok = true;
            version = SSL_get_version(ssl);
            cipher = SSL_get_cipher_name(ssl);
            SSL_shutdown(ssl);
        } else {
            char buf[256];
            ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
            error = buf;
        }
        SSL_free(ssl);
        close(fd);
    }

    TLSConfig ctx_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(CopierTLSHandshakeTest, OldAndNewClientsConnect) {
    auto ctx = copierTLS();
    ASSERT_TRUE(ctx) << ctx.error().text();
    struct Case {
        std::vector<std::string> options;
        std::string version;
        std::string cipher;
    };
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
        server.finish();
        EXPECT_TRUE(server.ok) << server.error << "\n" << client.out << client.err;
        EXPECT_EQ(server.version, c.version);
        if (!c.cipher.empty()) {
            EXPECT_EQ(server.cipher, c.cipher);
        }
    }
}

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
    EXPECT_NE(server.error.find("no shared cipher"), std::string::npos) << server.error;
    EXPECT_NE(client.exitCode, 0);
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
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(server.port()));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string hello = clientHello(c.suites);
        ASSERT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char reply[7] = {};
        ssize_t got = read(fd, reply, sizeof reply);
        close(fd);
        server.finish();
        EXPECT_FALSE(server.ok);
        EXPECT_NE(server.error.find("no shared cipher"), std::string::npos) << server.error;
        // A fatal handshake_failure alert.
        ASSERT_EQ(got, 7);
        EXPECT_EQ(reply[0], '\x15');
        EXPECT_EQ(reply[5], '\x02');
        EXPECT_EQ(reply[6], '\x28');
    }
}

}  // namespace
}  // namespace ferrovane::relay
