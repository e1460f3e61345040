// The whole path from outside: a copier sends a scan with swaks to the test build of the
// binary, which spools it and delivers it to the fake Microsoft on 127.0.0.1:18443 (inside
// this test's private network namespace). Outages of Graph and a killed process lose nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/endpoints.h"
#include "graph/tokens.h"
#include "support/planted_sign_in.h"
#include "store/config.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/process.h"
#include "support/smtp_client.h"

namespace ferrovane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string swaks = "/usr/bin/swaks";
const std::string mailbox = "scanner@contoso.example";

// The value of the first From header of a MIME message, or "".
std::string fromOf(const std::string& mime) {
    size_t at = mime.rfind("From: ", 0) == 0 ? 0 : mime.find("\nFrom: ");
    if (at == std::string::npos) return "";
    if (at != 0) at++;
    size_t end = mime.find_first_of("\r\n", at);
    return mime.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The port the test build of the binary is compiled to use.
        ms = std::make_unique<FakeMicrosoft>(18443);
        graph::setEndpointsForTest(ms->base(), ms->base());
        graph::setAppIDForTest("00000000-0000-0000-0000-00000000test");

        store::loadConfig();
        ASSERT_FALSE(plantSignIn(mailbox));
        ASSERT_NE(readFile(data() / "config.json").find(mailbox), std::string::npos);
    }

    void TearDown() override {
        if (service) {
            EXPECT_TRUE(service->running()) << "the service ended; log:\n" << log();
        }
    }

    void start() {
        size_t listening = logCount("Listening for the copier on port 25");
        service = std::make_unique<Child>(std::vector<std::string>{FERROVANE_FAKEMS_BINARY, "console"},
                                          std::map<std::string, std::string>{{"NOTIFY_SOCKET", "<unset>"},
                                                                             {"ProgramData", folder.root().string()}});
        ASSERT_TRUE(eventually([&] { return logCount("Listening for the copier on port 25") > listening; }, 60s))
            << log() << service->err();
    }

    void sendScan(const std::string& to, const std::string& subject, const std::string& body) {
        Finished sent = runProgram({swaks, "--server", "127.0.0.1:25", "--from", "copier@office.example", "--to", to,
                                    "--header", "Subject: " + subject, "--body", body},
                                   {}, "", 120s);
        ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
        ASSERT_NE(sent.out.find("<-  250 2.0.0 OK: queued"), std::string::npos) << sent.out;
    }

    fs::path data() const { return folder.data(); }
    std::string log() const { return readFile(data() / "log.txt"); }
    size_t logCount(const std::string& text) const { return countOf(log(), text); }

    // The records of the scans waiting in the queue.
    std::vector<nlohmann::json> queued() const {
        std::vector<nlohmann::json> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "queue", ec)) {
            if (e.path().extension() != ".json") continue;
            auto doc = nlohmann::json::parse(readFile(e.path()), nullptr, false);
            if (!doc.is_discarded()) out.push_back(doc);
        }
        return out;
    }
    size_t queueFiles() const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "queue", ec)) {
            (void)e;
            n++;
        }
        return n;
    }

    // The MIME message sendMail accepted whose text has `marker`, or "".
    std::string delivered(const std::string& marker) const {
        for (const auto& mime : ms->sentMime()) {
            if (mime.find(marker) != std::string::npos) return mime;
        }
        return "";
    }

    DataFolder folder;
    std::unique_ptr<FakeMicrosoft> ms;
    std::unique_ptr<Child> service;
};

TEST_F(DeliveryTest, AScanReachesTheMailboxRewritten) {
    start();
    sendScan("boss@contoso.example", "Scan from the second floor", "scan-body-7f3a the pages");

    ASSERT_TRUE(eventually([&] { return !delivered("scan-body-7f3a").empty(); }, 60s)) << log();
    std::string mime = delivered("scan-body-7f3a");
    // Sent as the signed-in mailbox, to the copier's recipient, subject and body intact.
    std::string from = fromOf(mime);
    EXPECT_NE(from.find("<" + mailbox + ">"), std::string::npos) << mime;
    EXPECT_EQ(mime.find("copier@office.example"), std::string::npos) << mime;
    EXPECT_NE(mime.find("boss@contoso.example"), std::string::npos) << mime;
    EXPECT_NE(mime.find("Subject: Scan from the second floor"), std::string::npos) << mime;
    EXPECT_NE(mime.find("scan-body-7f3a the pages"), std::string::npos) << mime;

    auto sends = ms->requests(MsRoute::sendMail);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_NE(sends[0].header("Authorization").find("Bearer "), std::string::npos);

    EXPECT_TRUE(eventually([&] { return queueFiles() == 0; }, 30s)) << log();
    EXPECT_TRUE(eventually([&] { return logCount("Sent a scan to boss@contoso.example") == 1; }, 30s)) << log();
}

TEST_F(DeliveryTest, AScanWaitsOutAnOutageAndAKill) {
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try again later"));
    start();
    sendScan("boss@contoso.example", "First", "scan-one-91c2");

    // Graph is down: the scan stays queued and its record counts the failed tries.
    ASSERT_TRUE(eventually([&] { return ms->count(MsRoute::sendMail) >= 1; }, 60s)) << log();
    ASSERT_TRUE(eventually(
        [&] {
            auto records = queued();
            return records.size() == 1 && records[0].value("tries", 0) >= 1;
        },
        60s))
        << log();
    EXPECT_TRUE(ms->sentMime().empty());

    // Killed outright while the scan waits, and started again: the scan is still there.
    service->signal(SIGKILL);
    service->wait(30s);
    service.reset();
    ASSERT_EQ(queued().size(), 1u);
    // Counted before the start, which may already make the attempt this waits for.
    size_t before = ms->count(MsRoute::sendMail);
    start();
    // A pass at start tries it again while Graph is still down.
    ASSERT_TRUE(eventually([&] { return ms->count(MsRoute::sendMail) > before; }, 60s)) << log();
    EXPECT_EQ(queued().size(), 1u);

    // Graph recovers. A second scan wakes the sender, so no minute-long tick is waited for;
    // both go through, the waiting one first.
    ms->restoreDefault(MsRoute::sendMail);
    sendScan("accounts@contoso.example", "Second", "scan-two-5d0e");
    ASSERT_TRUE(eventually([&] { return !delivered("scan-one-91c2").empty() && !delivered("scan-two-5d0e").empty(); },
                           120s))
        << log();
    auto sent = ms->sentMime();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("scan-one-91c2"), std::string::npos);
    EXPECT_NE(fromOf(sent[0]).find("<" + mailbox + ">"), std::string::npos) << sent[0];
    EXPECT_TRUE(eventually([&] { return queueFiles() == 0; }, 30s)) << log();
    EXPECT_EQ(logCount("Sent a scan to boss@contoso.example"), 1u) << log();
    EXPECT_EQ(logCount("Sent a scan to accounts@contoso.example"), 1u) << log();
}

TEST_F(DeliveryTest, AScanCutOffByACrashIsNeverSent) {
    start();
    // A scan half way in when the process is killed outright.
    SmtpClient c("127.0.0.1", 25);
    ASSERT_TRUE(c.ok()) << c.error();
    c.reply();
    c.send("EHLO copier\r\nMAIL FROM:<copier@office.example>\r\nRCPT TO:<boss@contoso.example>\r\nDATA\r\n");
    for (int i = 0; i < 4; i++) c.reply();
    std::string half = "Subject: cut off\r\n\r\ncut-scan-4b1e\r\n";
    while (half.size() < 1024 * 1024) half += std::string(70, 'x') + "\r\n";
    ASSERT_TRUE(c.send(half));
    auto partial = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "queue", ec)) {
            if (e.path().string().ends_with(".eml.part") && fs::file_size(e.path(), ec) > 0) return e.path();
        }
        return fs::path();
    };
    ASSERT_TRUE(eventually([&] { return !partial().empty(); }, 30s)) << log();
    fs::path left = partial();
    service->signal(SIGKILL);
    service->wait(30s);
    service.reset();
    c.close();
    ASSERT_TRUE(fs::exists(left)) << "the crash left the partial scan behind";

    // The next start removes it before any copier can connect, and says so.
    start();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(logCount("Removed " + left.filename().string() + " from the queue"), 1u) << log();

    // A whole scan after it goes through, and nothing of the cut one ever does.
    sendScan("boss@contoso.example", "Whole", "scan-whole-77a0");
    ASSERT_TRUE(eventually([&] { return !delivered("scan-whole-77a0").empty(); }, 60s)) << log();
    EXPECT_EQ(ms->sentMime().size(), 1u);
    EXPECT_TRUE(delivered("cut-scan-4b1e").empty());
    EXPECT_TRUE(eventually([&] { return queueFiles() == 0; }, 30s)) << log();
}

}  // namespace
}  // namespace ferrovane::testing
