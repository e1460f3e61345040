// Copier diagnoses through the whole intake (listenSMTP on a free port, real clients),
// in this process so the journal records and the clock can be looked at and moved.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/time.h"
#include "relay/diagnosis.h"
#include "relay/listen.h"
#include "store/config.h"
#include "store/log.h"
#include "support/files.h"
#include "support/process.h"
#include "support/smtp_client.h"

namespace ferrovane::relay {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::eventually;
using ferrovane::testing::Finished;
using ferrovane::testing::runProgram;
using ferrovane::testing::SmtpClient;

struct Recorded {
    std::string level;
    int id = 0;
    std::string text;
    friend bool operator==(const Recorded&, const Recorded&) = default;
};

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class DiagnosisTest : public ::testing::Test {
protected:
    void SetUp() override {
        store::resetConfigForTest();
        store::loadConfig();
        resetProblemsForTest();
        store::setEventSink([this](const std::string& level, int id, const std::string& text) {
            std::lock_guard lock(mu_);
            events_.push_back({level, id, text});
        });
    }
    void TearDown() override {
        if (server_) {
            server_->close();
            serving_.join();
        }
        store::setEventSink({});
        setClock(nullptr);
    }

    void start(bool acceptTLS) {
        store::updateConfig([&](store::Config& c) {
            c.Account = "scans@example.com";
            c.AcceptTLS = acceptTLS;
        });
        auto made = listenSMTP(0);
        ASSERT_TRUE(made) << made.error().text();
        server_ = std::move(*made);
        port_ = server_->port();
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { server_->serve(); });
    }
    // Moves the clock `d` ahead of the real one.
    void clockAhead(std::chrono::nanoseconds d) {
        auto realNow = [] {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
            return Time::fromUnix(ns / 1000000000, ns % 1000000000);
        };
        setClock([realNow, d] { return realNow().add(d); });
    }

    std::vector<Recorded> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::string log() const { return ferrovane::testing::readFile(data_.data() / "log.txt"); }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    Finished sClient(const std::vector<std::string>& extra, const std::string& input = "") {
        std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect", hostPort()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProgram(argv, {}, input, 60s);
    }
    // A raw client past the greeting.
    std::unique_ptr<SmtpClient> connect(const std::string& source = "") {
        auto c = std::make_unique<SmtpClient>("127.0.0.1", port_, source);
        EXPECT_EQ(c->reply(), "220 ferrovane ESMTP Service Ready\r\n");
        return c;
    }

    ferrovane::testing::DataFolder data_;
    std::unique_ptr<CopierServer> server_;
    std::thread serving_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<Recorded> events_;
};

TEST_F(DiagnosisTest, SSLWhileOffIsReportedOncePerCopierEveryTenMinutes) {
    start(false);
    const Recorded ssl{"warn", 60, problemText(problemSSL, "127.0.0.1")};
    sClient({});
    EXPECT_EQ(events(), std::vector<Recorded>{ssl});
    EXPECT_EQ(countOf(log(), ssl.text), 1u);

    // Again within 10 minutes: nothing.
    sClient({});
    clockAhead(9min);
    sClient({});
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(countOf(log(), ssl.text), 1u);

    // Another copier is its own case.
    {
        SmtpClient other("127.0.0.1", port_, "127.0.0.2");
        other.send(std::string("\x16\x03\x01\x00\x05hello", 10));
        EXPECT_TRUE(other.closedByServer());
    }
    EXPECT_EQ(events().back(), (Recorded{"warn", 60, problemText(problemSSL, "127.0.0.2")}));

    // 10 minutes after the first report, the same copier is reported again.
    clockAhead(10min + 1s);
    sClient({});
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(events().back(), ssl);
    EXPECT_EQ(countOf(log(), ssl.text), 2u);
}

TEST_F(DiagnosisTest, StartTLSWhileOff) {
    start(false);
    auto c = connect();
    c->cmd("EHLO MFP-3F");
    EXPECT_EQ(c->cmd("STARTTLS"), "502 5.5.1 TLS not supported\r\n");
    EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    EXPECT_TRUE(c->closedByServer());
    const Recorded expected{"warn", 60, problemText(problemStartTLS, "127.0.0.1")};
    EXPECT_TRUE(eventually([&] { return events() == std::vector<Recorded>{expected}; }));
    EXPECT_EQ(countOf(log(), expected.text), 1u);
}

TEST_F(DiagnosisTest, PlainVisitIsLoggedButNotAJournalEvent) {
    start(false);
    auto c = connect();
    c->cmd("EHLO MFP-3F");
    c->cmd("QUIT");
    EXPECT_TRUE(eventually([&] { return log().find(problemText(problemLeft, "127.0.0.1")) != std::string::npos; }));
    EXPECT_TRUE(events().empty());
}

TEST_F(DiagnosisTest, MailThenDroppedIsNotReported) {
    start(false);
    {
        auto c = connect("127.0.0.3");
        c->cmd("EHLO MFP-3F");
        c->cmd("MAIL FROM:<scanner@copier>");
    }
    auto later = connect("127.0.0.4");
    later->cmd("QUIT");
    EXPECT_TRUE(eventually([&] { return log().find(problemText(problemLeft, "127.0.0.4")) != std::string::npos; }));
    EXPECT_EQ(log().find("127.0.0.3"), std::string::npos) << log();
    EXPECT_TRUE(events().empty());
}

TEST_F(DiagnosisTest, CertificateRejectedAndEncryptedVisits) {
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
