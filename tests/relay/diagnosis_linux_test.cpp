// Copier diagnoses with Debian's openssl s_client as the copier: a real TLS client where TLS
// is off, a certificate it rejects, and a whole encrypted visit.
#include <gtest/gtest.h>

#include <chrono>

#include "diagnosis_fixture.h"
#include "support/process.h"

namespace ferrovane::relay {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::eventually;
using ferrovane::testing::Finished;
using ferrovane::testing::runProgram;

class OpenSSLDiagnosisTest : public DiagnosisTest {
protected:
    Finished sClient(const std::vector<std::string>& extra, const std::string& input = "") {
        std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect", hostPort()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProgram(argv, {}, input, 60s);
    }
};

// A real client's hello is told apart as well as the bare record start the other tests send.
TEST_F(OpenSSLDiagnosisTest, SSLWhileOffIsReported) {
    start(false);
    sClient({});
    EXPECT_EQ(events(), (std::vector<Recorded>{Recorded{"warn", 60, problemText(problemSSL, "127.0.0.1")}}));
}

TEST_F(OpenSSLDiagnosisTest, CertificateRejectedAndEncryptedVisits) {
    start(true);
    ferrovane::testing::TempDir work;
    const std::string ca = (work.path() / "ca.pem").string();
    Finished made = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                (work.path() / "ca.key").string(), "-out", ca, "-subj", "/CN=Other CA", "-days", "2"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    sClient({"-verify_return_error", "-CAfile", ca});
    ASSERT_TRUE(eventually([&] { return !events().empty(); }));
    auto first = events().front();
    EXPECT_EQ(first.level, "warn");
    EXPECT_EQ(first.id, 60);
    const std::string head = "An SSL/TLS connection from the copier at 127.0.0.1 failed (tls: ";
    EXPECT_EQ(first.text.substr(0, head.size()), head) << first.text;
    EXPECT_NE(first.text.find("unknown ca). The copier may only support an old TLS version"), std::string::npos)
        << first.text;

    // A completed implicit TLS handshake, then QUIT without MAIL.
    Finished quit = sClient({"-quiet", "-crlf"}, "EHLO MFP-3F\nQUIT\n");
    EXPECT_NE(quit.out.find("221 2.0.0 Bye"), std::string::npos) << quit.out << quit.err;
    const Recorded left{"warn", 60, problemText(problemTLSLeft, "127.0.0.1")};
    EXPECT_TRUE(eventually([&] { return events().size() == 2 && events().back() == left; }));
    EXPECT_EQ(countOf(log(), left.text), 1u);
}

}  // namespace
}  // namespace ferrovane::relay
