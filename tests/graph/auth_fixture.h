#pragma once
// What the sign-in and Graph-request tests share: a data folder, the fake Microsoft with the
// program pointed at it, a clock the test moves, and a way to plant a stored sign-in.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "common/time.h"
#include "graph/device_login.h"
#include "graph/endpoints.h"
#include "graph/tokens.h"
#include "store/config.h"
#include "store/log.h"
#include "store/protect.h"
#include "support/fake_microsoft.h"
#include "support/files.h"

namespace ferrovane::authtest {

inline const char* testAppID = "00000000-test-app";

// Secrets are compared without ever appearing in a failure message.
inline bool same(const std::string& a, const std::string& b) { return a == b; }

// A clock that only moves when the test says so.
class ManualClock {
public:
    ManualClock() : now_(Time::fromUnix(1714560000)) {}  // 2024-05-01T10:40:00Z
    Time now() const {
        std::lock_guard lock(mu_);
        return now_;
    }
    void advance(Duration d) {
        std::lock_guard lock(mu_);
        now_ = now_.add(d);
    }
    void install() {
        setClock([this] { return now(); });
    }

private:
    mutable std::mutex mu_;
    Time now_;
};

std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph::setEndpointsForTest(ms.base(), ms.base());
        graph::setAppIDForTest(testAppID);
        store::resetConfigForTest();
        store::resetLogForTest();
        store::loadConfig();
        graph::dropToken();
    }
    void TearDown() override {
        setClock(nullptr);
        graph::setPollSleepForTest(nullptr);
    }

    // As if a sign-in had finished earlier: the account and the protected refresh token.
    void plantSignIn(const std::string& refreshToken, const std::string& account = "scanner@contoso.example") {
        auto sealed = store::protect(refreshToken);
        ASSERT_TRUE(sealed.has_value());
        std::string encoded = base64(*sealed);
        store::updateConfig([&](store::Config& c) {
            c.Account = account;
            c.RefreshToken = encoded;
        });
    }
    // The refresh token the settings hold, unprotected ("" when it can't be read).
    std::string storedRefreshToken() {
        auto plain = store::unprotect(unbase64(store::getConfig().RefreshToken));
        return plain ? *plain : "";
    }
    std::string configText() { return testing::readFile(data.data() / "config.json"); }
    std::string logText() { return testing::readFile(data.data() / "log.txt"); }

    testing::DataFolder data;
    testing::FakeMicrosoft ms;
};

}  // namespace ferrovane::authtest
