#include <gtest/gtest.h>

#include <thread>

#include "common/process.h"
#include "common/signal.h"

namespace ferrovane {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignalTest, HoldsOnePendingWakeUp) {
    WakeSignal wake;
    StopSignal stop;
    wake.set();
    wake.set();  // never blocks, and still only one wake-up
    EXPECT_TRUE(wake.waitFor(1s, stop));
    EXPECT_FALSE(wake.waitFor(10ms, stop));
}

TEST(WakeSignalTest, WaitEndsOnSetFromAnotherThread) {
    WakeSignal wake;
    StopSignal stop;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        wake.set();
    });
    EXPECT_TRUE(wake.waitFor(30s, stop));
    setter.join();
}

TEST(WakeSignalTest, WaitEndsWhenStopCloses) {
    WakeSignal wake;
    StopSignal stop;
    std::thread closer([stop]() mutable {
        std::this_thread::sleep_for(20ms);
        stop.close();
    });
    EXPECT_FALSE(wake.waitFor(30s, stop));
    EXPECT_TRUE(stop.closed());
    closer.join();
}

TEST(StopSignalTest, CopiesShareTheSignal) {
    StopSignal stop;
    StopSignal copy = stop;
    EXPECT_FALSE(copy.waitFor(1ms));
    stop.close();
    stop.close();
    EXPECT_TRUE(copy.closed());
    EXPECT_TRUE(copy.waitFor(0ms));
}

TEST(ProcessValuesTest, Addresses) {
    EXPECT_STREQ(version, "0.2.1");
    EXPECT_EQ(redirectURI(), "http://localhost:2526/auth/callback");
    EXPECT_EQ(statusURL(), "http://127.0.0.1:2526/api/status");
    kick();
    EXPECT_TRUE(senderWake().take());
    kickMonitor();
    EXPECT_TRUE(monitorWake().take());
}

TEST(ProcessValuesTest, EmailPattern) {
    struct Case {
        std::string address;
        bool ok;
    };
    const Case cases[] = {
        {"scans@example.com", true},
        {"a.b+c@mail.example.co.uk", true},
        {"x@a-b.example", true},
        {"x@example", false},               // one label
        {"x@-example.com", false},          // label starts with a hyphen
        {"x@example-.com", false},          // label ends with a hyphen
        {"x@exa_mple.com", false},
        {"@example.com", false},
        {"a@b@example.com", false},
        {"a b@example.com", false},
        {"a,b@example.com", false},
        {"\"a\"@example.com", false},
        {"<a@example.com>", false},
        {std::string(64, 'a') + "@example.com", true},
        {std::string(65, 'a') + "@example.com", false},
        {"a@" + std::string(64, 'b') + ".com", true},
        {"a@" + std::string(65, 'b') + ".com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(RE2::FullMatch(c.address, emailPattern()), c.ok);
    }
}

}  // namespace
}  // namespace ferrovane
