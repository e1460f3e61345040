#pragma once
// What the alert and monitor tests share: a data folder, the fake Microsoft with the
// program pointed at it, a webhook receiver, a recording event sink and a clock the test
// moves by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/time.h"
#include "graph/endpoints.h"
#include "graph/tokens.h"
#include "health/alert.h"
#include "store/config.h"
#include "store/log.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/webhook_receiver.h"

namespace ferrovane::health {

inline const char* mailbox = "scanner@contoso.example";

struct eventRecord {
    std::string level;
    int id;
    std::string text;
};

class AlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph::setEndpointsForTest(ms.base(), ms.base());
        graph::setAppIDForTest("00000000-test-app");
        store::resetConfigForTest();
        store::resetLogForTest();
        store::loadConfig();
        graph::dropToken();
        // 2024-03-05 12:00:00.5 UTC, shown in the local offset as Time::now() is.
        setNow(Time::fromUnix(1709640000, 500000000));
        setClock([this] {
            std::lock_guard lock(mu);
            return now;
        });
        store::setEventSink([this](const std::string& level, int id, const std::string& text) {
            std::lock_guard lock(mu);
            events.push_back({level, id, text});
        });
    }

    void TearDown() override {
        store::setEventSink({});
        setClock({});
        setWebhookTimeoutForTest({});
        graph::dropToken();
    }

    void setNow(const Time& t) {
        std::lock_guard lock(mu);
        now = t.withOffset(localOffsetAt(t.unixSeconds()));
    }
    Time current() {
        std::lock_guard lock(mu);
        return now;
    }
    void advance(std::chrono::nanoseconds d) { setNow(current().add(d)); }

    // A signed-in mailbox with tokens the fake accepts.
    void signIn() {
        store::updateConfig([](store::Config& c) { c.Account = mailbox; });
        graph::tokenResp tokens;
        tokens.AccessToken = "access-alert-1";
        tokens.RefreshToken = "refresh-alert-1";
        tokens.ExpiresIn = 3600;
        ASSERT_FALSE(graph::saveTokens(tokens)) << "couldn't store the test sign-in";
    }

    void setWebhook(const std::string& url) {
        store::updateConfig([&](store::Config& c) { c.Webhook = url; });
    }

    std::vector<eventRecord> recordedEvents() {
        std::lock_guard lock(mu);
        return events;
    }

    // The activity log's texts, newest first.
    static std::vector<std::string> logTexts() {
        std::vector<std::string> out;
        for (const auto& e : store::recentEvents()) out.push_back(e.Text);
        return out;
    }
    static bool logHas(const std::string& text) {
        for (const auto& t : logTexts()) {
            if (t == text) return true;
        }
        return false;
    }

    testing::DataFolder data;
    testing::FakeMicrosoft ms;
    testing::WebhookReceiver hook;
    std::mutex mu;
    Time now;
    std::vector<eventRecord> events;
};

}  // namespace ferrovane::health
