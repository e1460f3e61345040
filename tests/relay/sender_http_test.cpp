// Several scans in flight at once, against the fake Microsoft over real HTTP: never more
// than four, none sent twice whatever Graph answers, and a stop that leaves what was in
// flight queued as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/signal.h"
#include "common/text.h"
#include "graph/endpoints.h"
#include "graph/http.h"
#include "graph/send.h"
#include "graph/tokens.h"
#include "relay/send_gate.h"
#include "relay/sender.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/planted_sign_in.h"
#include "support/scans.h"
#include "support/unattended.h"

namespace ferrovane::relay {
namespace {

using namespace std::chrono_literals;
using testing::MsReply;
using testing::MsRoute;
namespace fs = std::filesystem;

// The subject line of a MIME message ("Scan 7"), which tells the test's scans apart.
std::string subjectOf(const std::string& mime) {
    size_t at = mime.find("Subject: ");
    if (at == std::string::npos) return "";
    at += 9;
    return mime.substr(at, mime.find("\r\n", at) - at);
}

class SenderHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        store::resetConfigForTest();
        store::resetLogForTest();
        graph::setEndpointsForTest(ms.base(), ms.base());
        graph::setAppIDForTest("00000000-test-app");
        store::loadConfig();
        ASSERT_FALSE(testing::plantSignIn("scanner@contoso.example", true));
    }
    void TearDown() override { graph::dropToken(); }

    // Queues scans "Scan first" .. "Scan first+count-1", oldest first.
    void queueScans(int first, int count, size_t bytes = 20 * 1024) {
        for (int n = first; n < first + count; n++) {
            ASSERT_FALSE(enqueue(testing::copierScan(n, bytes), {"boss@contoso.example"}));
        }
    }

    // The subjects of the scans Microsoft took, through sendMail or as a sent draft.
    std::multiset<std::string> sentSubjects() {
        std::multiset<std::string> sent;
        for (const auto& mime : ms.sentMime()) sent.insert(subjectOf(mime));
        for (const auto& draft : ms.drafts()) {
            if (draft.sent) sent.insert(draft.message.value("subject", ""));
        }
        return sent;
    }

    // Every file of the queue folder with its bytes.
    static std::map<std::string, std::string> queueFiles() {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(queueDir())) {
            files[e.path().filename().string()] = testing::readFile(e.path());
        }
        return files;
    }

    testing::DataFolder data;
    testing::FakeMicrosoft ms;
};

TEST_F(SenderHttpTest, FourScansInFlightAtMostAndLargeOnesCountAsOne) {
    ms.setGraphLatency(150ms);
    queueScans(0, 10);
    // Past the size that goes through a draft and an upload session.
    queueScans(10, 2, graph::largeThreshold);
    queueScans(12, 6);

    drain();

    EXPECT_EQ(queueInfo().Count, 0);
    EXPECT_EQ(ms.peakGraphRequests(), 4) << "four at once, never five";
    std::multiset<std::string> sent = sentSubjects();
    ASSERT_EQ(sent.size(), 18u);
    for (int n = 0; n < 18; n++) EXPECT_EQ(sent.count(format("Scan %d", n)), 1u) << n;
}

// Unattended, the same sender with the same gate: four at once, small and large, each once, as
// the configured mailbox, on one app token.
TEST_F(SenderHttpTest, UnattendedScansGoOutFourAtATimeAsTheMailbox) {
    graph::signOut();
    ASSERT_FALSE(testing::setUpUnattended(ms, testing::unattendedApp(true)));
    store::updateConfig([](store::Config& c) { c.AllowLarge = true; });
    ms.setGraphLatency(150ms);
    queueScans(0, 6);
    queueScans(6, 2, graph::largeThreshold);
    queueScans(8, 6);

    drain();

    EXPECT_EQ(queueInfo().Count, 0);
    EXPECT_EQ(ms.peakGraphRequests(), 4) << "four at once, never five";
    EXPECT_EQ(ms.count(MsRoute::token), 1u);
    for (const auto& draft : ms.drafts()) EXPECT_EQ(draft.mailbox, testing::unattendedMailbox);
    std::multiset<std::string> sent = sentSubjects();
    ASSERT_EQ(sent.size(), 14u);
    for (int n = 0; n < 14; n++) EXPECT_EQ(sent.count(format("Scan %d", n)), 1u) << n;
    for (const auto& r : ms.requests(MsRoute::sendMail)) {
        EXPECT_EQ(r.mailbox, testing::unattendedMailbox);
    }
}

// Until an admin has uploaded the certificate the scans wait as they are, whatever their age,
// and the log says what to do; once it is there, they go.
TEST_F(SenderHttpTest, UnattendedScansWaitUntouchedUntilTheCertificateIsUploaded) {
    graph::signOut();
    ASSERT_FALSE(testing::setUpUnattended(ms, testing::unattendedApp(), false));
    queueScans(0, 3);
    auto before = queueFiles();

    drain();

    EXPECT_EQ(queueFiles(), before) << "not a byte changed";
    EXPECT_EQ(ms.count(MsRoute::sendMail), 0u);
    std::string log = testing::readFile(data.data() / "log.txt");
    EXPECT_NE(log.find("Can't send: Microsoft 365 doesn't know this PC's certificate (thumbprint "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("sign in again"), std::string::npos) << log;

    ms.addCertificate(testing::unattendedAppID, graph::certificateDER(store::getConfig().Certificate));
    drain();
    EXPECT_EQ(queueInfo().Count, 0);
    EXPECT_EQ(ms.sentMime().size(), 3u);
    EXPECT_EQ(store::getConfig().SignInError, "");
}

// Graph answers in turn: accepted, busy, throttled, not authorised. Pass after pass, every
// scan is accepted exactly once, and a Retry-After holds back every send until it is over.
TEST_F(SenderHttpTest, NoScanIsSentTwiceWhateverGraphAnswers) {
    const std::vector<int> answers = {202, 202, 503, 202, 429, 202, 202, 401, 202, 503};
    std::mutex mu;
    size_t turn = 0;
    std::map<std::string, int> accepted;
    std::vector<std::chrono::steady_clock::time_point> throttledAt, arrivals;
    ms.handle(MsRoute::sendMail, [&](const testing::MsRequest& request) {
        std::lock_guard lock(mu);
        arrivals.push_back(request.at);
        int status = answers[turn++ % answers.size()];
        switch (status) {
            case 202: accepted[subjectOf(request.mime)]++; return MsReply::json(202, nlohmann::json::object(), 50ms);
            case 429: {
                throttledAt.push_back(std::chrono::steady_clock::now());
                MsReply r = MsReply::graphError(429, "ApplicationThrottled", "Too many requests");
                r.headers.emplace_back("Retry-After", "1");
                return r;
            }
            case 401: return MsReply::graphError(401, "InvalidAuthenticationToken", "Access token has expired.");
            default: return MsReply::graphError(503, "ServiceUnavailable", "Busy");
        }
    });
    queueScans(0, 24);

    for (int pass = 0; pass < 200 && queueInfo().Count > 0; pass++) {
        drain();
        std::this_thread::sleep_for(20ms);
    }

    EXPECT_EQ(queueInfo().Count, 0);
    EXPECT_EQ(failedCount(), 0);
    std::lock_guard lock(mu);
    ASSERT_EQ(accepted.size(), 24u);
    for (const auto& [subject, times] : accepted) EXPECT_EQ(times, 1) << subject;
    ASSERT_FALSE(throttledAt.empty());
    // Nothing starts while Graph's wait runs: within the second after a 429 only sends that
    // were already under way when it came may still arrive.
    for (auto at : throttledAt) {
        auto from = std::upper_bound(arrivals.begin(), arrivals.end(), at);
        auto to = std::lower_bound(arrivals.begin(), arrivals.end(), at + 990ms);
        EXPECT_LT(to - from, maxSendsInFlight) << "a send started inside Graph's wait";
    }
}

TEST_F(SenderHttpTest, AStopLeavesEveryScanInFlightQueuedAsItWas) {
    // The first goes out; the others take far longer than any stop waits.
    ms.replyOnce(MsRoute::sendMail, MsReply::json(202, nlohmann::json::object()));
    ms.reply(MsRoute::sendMail, MsReply::json(202, nlohmann::json::object(), 5min));
    queueScans(0, 6);
    StopSignal stop;
    graph::cancelRequestsOn(stop);
    std::atomic<bool> ended = false;
    std::thread task([&] {
        sender(stop);
        ended = true;
    });
    ASSERT_TRUE(ms.waitFor(MsRoute::sendMail, 5));
    ASSERT_TRUE(testing::eventually([&] { return queueInfo().Count == 5; }));
    auto before = queueFiles();

    stop.close();
    EXPECT_TRUE(testing::eventually([&] { return ended.load(); }, 10s));
    task.join();
    graph::cancelRequestsOn(StopSignal());

    EXPECT_EQ(ms.count(MsRoute::sendMail), 5u) << "the sixth never started";
    EXPECT_EQ(ms.peakGraphRequests(), 4);
    EXPECT_EQ(queueFiles(), before) << "the four in flight and the one waiting, byte for byte";
    EXPECT_EQ(sendWorkers().busy(), 0);
}

}  // namespace
}  // namespace ferrovane::relay
