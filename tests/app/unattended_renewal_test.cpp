// The unattended certificate over its life, with the clock in the test's hands: scans go out
// all along a renewal (before the warning, during it, with a new certificate not yet uploaded,
// once it is, and after the old one has ended), and without a renewal they wait once it ends.
#include <gtest/gtest.h>

#include <mutex>

#include "graph/certificate.h"
#include "graph/endpoints.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "health/health.h"
#include "relay/sender.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/scans.h"
#include "support/unattended.h"

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;

class UnattendedRenewalTest : public ::testing::Test {
protected:
    void SetUp() override {
        store::resetConfigForTest();
        store::resetLogForTest();
        store::loadConfig();
        graph::dropToken();
        setClock([this] {
            std::lock_guard lock(mu);
            return now;
        });
        ms.setClock([] { return Time::now().unixSeconds(); });
        graph::setEndpointsForTest(ms.base(), ms.base());
        ASSERT_FALSE(testing::setUpUnattended(ms));
        end = graph::certificateInfo(store::getConfig().Certificate)->notAfter;
    }
    void TearDown() override {
        graph::dropToken();
        setClock(nullptr);
    }

    void setNow(const Time& t) {
        std::lock_guard lock(mu);
        now = t;
    }
    // Queues one scan and runs a sender pass; true when it went out.
    bool scanGoesOut() {
        size_t before = ms.sentMime().size();
        EXPECT_FALSE(relay::enqueue(testing::copierScan(++scans, 20000), {"boss@contoso.onmicrosoft.com"}));
        relay::drain();
        return ms.sentMime().size() == before + 1 && relay::queueInfo().Count == 0;
    }
    std::vector<std::string> problems() {
        relay::QueueInfo q = relay::queueInfo();
        std::vector<std::string> out;
        for (const auto& p : health::checkHealth(Time::now(), q.Count, q.Received, q.LastErr, store::getConfig(), "",
                                                 true)
                                 .Problems)
            out.push_back(p.Kind + " " + p.Level);
        return out;
    }

    testing::DataFolder data;
    testing::FakeMicrosoft ms;
    std::mutex mu;
    Time now = Time::fromUnix(1714560000);  // 2024-05-01T10:40:00Z
    Time end;
    int scans = 0;
};

TEST_F(UnattendedRenewalTest, TheRenewalPathKeepsSendingThroughout) {
    EXPECT_TRUE(scanGoesOut());
    EXPECT_EQ(problems(), std::vector<std::string>{});

    setNow(end.add(-30 * 24h));
    EXPECT_TRUE(scanGoesOut());
    EXPECT_EQ(problems(), std::vector<std::string>{"expiry warn"});

    // A new certificate, not uploaded yet: the old one goes on.
    ASSERT_FALSE(graph::makeNewCertificate());
    const std::string renewal = store::getConfig().NewCertificate;
    setNow(end.add(-20 * 24h));
    EXPECT_TRUE(scanGoesOut());
    EXPECT_EQ(store::getConfig().NewCertificate, renewal);
    EXPECT_EQ(problems(), std::vector<std::string>{"expiry warn"});

    // Uploaded: it takes over at the next sign-in, and the warning is gone.
    ms.addCertificate(testing::unattendedAppID, graph::certificateDER(renewal));
    setNow(end.add(-10 * 24h));
    EXPECT_TRUE(scanGoesOut());
    EXPECT_EQ(store::getConfig().Certificate, renewal);
    EXPECT_EQ(problems(), std::vector<std::string>{});

    // The old one's end passes unnoticed.
    setNow(end.add(24h));
    EXPECT_TRUE(scanGoesOut());
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(UnattendedRenewalTest, WithoutARenewalScansWaitOnceItHasEndedAndGoOnceOneIsUploaded) {
    EXPECT_TRUE(scanGoesOut());
    setNow(end.add(1s));
    EXPECT_FALSE(scanGoesOut());
    EXPECT_EQ(relay::queueInfo().Count, 1) << "kept in the queue";
    EXPECT_EQ(problems(), (std::vector<std::string>{"certificate error", "expiry error"}));
    EXPECT_NE(store::getConfig().SignInError.find("no longer accepts this PC's certificate"), std::string::npos)
        << store::getConfig().SignInError;

    ASSERT_FALSE(graph::makeNewCertificate());
    ms.addCertificate(testing::unattendedAppID, graph::certificateDER(store::getConfig().NewCertificate));
    relay::drain();
    EXPECT_EQ(relay::queueInfo().Count, 0);
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ferrovane::app
