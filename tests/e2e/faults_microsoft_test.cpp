// Microsoft misbehaving while a scan is sent: replies cut off, garbage, a reply that trickles,
// TLS failures, throttling and a refused access token. Each is a temporary failure of the
// sender's table: the scan stays queued with its try counted and the error noted, within the
// request time limit, and goes out once Microsoft behaves again. Nothing is lost or given up.
#include <csignal>
#include <optional>

#include "e2e/faults_fixture.h"

namespace ferrovane::testing {
namespace {

enum class Tls { none, plainServer, untrustedCertificate };

struct MsFault {
    const char* name = "";
    Misbehaviour how = Misbehaviour::none;  // below HTTP, by the front
    std::optional<MsReply> reply = {};      // a scripted sendMail reply
    bool afterGoodToken = false;            // a scan goes out first; then the token is refused
    Tls tls = Tls::none;
    std::string errorHas = {};              // in the queued record's last_error
    std::chrono::seconds limit = 60s;       // by when the try must have ended
};

// Test names and failure messages show the case by its name.
void PrintTo(const MsFault& fault, std::ostream* out) { *out << fault.name; }

// With Retry-After, no send starts until Graph's wait is over: the scans go out after it.
MsReply throttled(bool retryAfter) {
    MsReply r = MsReply::graphError(429, "ApplicationThrottled", "Too many requests");
    if (retryAfter) r.headers.emplace_back("Retry-After", "5");
    return r;
}

const MsFault faults[] = {
    {.name = "ReplyCutInTheMiddle", .how = Misbehaviour::cutHeader},
    {.name = "TenMegabytesOfGarbage", .how = Misbehaviour::garbage},
    {.name = "ErrorWithTenMegabytesOfGarbage", .how = Misbehaviour::garbageBody, .errorHas = "Microsoft 365 said 500: "},
    // The whole request is cut at its 120-second limit.
    {.name = "ReplyTricklingOneByteASecond", .how = Misbehaviour::trickle, .limit = 150s},
    {.name = "PlainHTTPWhereTLSIsExpected", .tls = Tls::plainServer},
    {.name = "CertificateNobodyTrusts", .tls = Tls::untrustedCertificate},
    {.name = "ThrottledWithRetryAfter", .reply = throttled(true), .errorHas = "Microsoft 365 said 429: Too many requests"},
    {.name = "ThrottledWithoutRetryAfter", .reply = throttled(false),
     .errorHas = "Microsoft 365 said 429: Too many requests"},
    {.name = "UnauthorisedAfterAGoodToken", .afterGoodToken = true, .errorHas = "Microsoft 365 said 401: "},
};

class MicrosoftFaultsTest : public FaultsTest, public ::testing::WithParamInterface<MsFault> {
protected:
    // `openssl s_server` on the fake's port, in place of the front, with a certificate of
    // its own making.
    void startUntrustedServer() {
        front.reset();
        Finished made = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                    "/CN=127.0.0.1", "-days", "1", "-keyout", (certs.path() / "key.pem").string(),
                                    "-out", (certs.path() / "cert.pem").string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        tlsServer = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:18443", "-cert",
            (certs.path() / "cert.pem").string(), "-key", (certs.path() / "key.pem").string()});
        ASSERT_TRUE(eventually([&] { return SmtpClient("127.0.0.1", 18443).ok(); }, 30s)) << tlsServer->err();
    }

    TempDir certs;
    std::unique_ptr<Child> tlsServer;
};

TEST_P(MicrosoftFaultsTest, EndsAsATemporaryFailureAndTheScanGoesOutLater) {
    const MsFault& fault = GetParam();
    prepare({.front = true});
    if (fault.tls == Tls::untrustedCertificate) startUntrustedServer();
    start(fault.tls == Tls::none ? FERROVANE_FAKEMS_BINARY : FERROVANE_FAKEMS_TLS_BINARY);

    if (fault.afterGoodToken) {
        ASSERT_EQ(scan(scanText("with-a-good-token")), queuedReply);
        ASSERT_TRUE(eventually([&] { return delivered("with-a-good-token") == 1; }, 60s)) << log();
        ms->revokeAccessTokens();
    }
    if (fault.how != Misbehaviour::none) front->spoil("/me/sendMail", fault.how);
    if (fault.reply) ms->reply(MsRoute::sendMail, *fault.reply);

    const std::string marker = std::string("fault-") + fault.name;
    ASSERT_EQ(scan(scanText(marker)), queuedReply);
    ASSERT_TRUE(eventually([&] { return recordOf(marker).value("tries", 0) >= 1; }, fault.limit)) << log();
    nlohmann::json record = recordOf(marker);
    std::string lastError = record.value("last_error", "");
    EXPECT_FALSE(lastError.empty()) << record;
    EXPECT_NE(lastError.find(fault.errorHas), std::string::npos) << lastError;
    EXPECT_TRUE(eventually([&] { return logCount("Couldn't send a scan yet (") >= 1; }, 10s)) << log();
    EXPECT_EQ(delivered(marker), 0u);
    EXPECT_EQ(filesIn("failed"), 0u);
    EXPECT_TRUE(service->running());

    // Microsoft behaves again. The next scan wakes the sender: both go out.
    if (fault.how != Misbehaviour::none) front->spoil("/me/sendMail", Misbehaviour::none);
    if (fault.reply) ms->restoreDefault(MsRoute::sendMail);
    if (fault.tls != Tls::none) {
        // The service is the one that calls over TLS; the plain build calls the fake as it is.
        service->signal(SIGTERM);
        ASSERT_EQ(service->wait(30s).exitCode, 0);
        service.reset();
        tlsServer.reset();
        if (!front) front = std::make_unique<MsFront>(18443, ms->port());
        start();
    }
    const std::string next = std::string("later-") + fault.name;
    ASSERT_EQ(scan(scanText(next)), queuedReply);
    EXPECT_TRUE(eventually([&] { return delivered(marker) == 1 && delivered(next) == 1 && filesIn("queue") == 0; },
                           90s))
        << log();
    EXPECT_EQ(filesIn("failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, MicrosoftFaultsTest, ::testing::ValuesIn(faults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrovane::testing
