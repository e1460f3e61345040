#include <gtest/gtest.h>

#include <chrono>

#include "relay/line_rate.h"

namespace ferrovane::relay {
namespace {

using namespace std::chrono_literals;
using Clock = LineRate::Clock;

// Sends side by side share the line: the figure is the line's, over the time any ran.
TEST(LineRateTest, MeasuresTheLineNotOneSend) {
    const Clock::time_point t0{};
    LineRate line;
    EXPECT_EQ(line.bytesPerSecond(), std::nullopt) << "nothing measured yet";

    // Two scans of 1,000,000 bytes side by side, both done after 10 s: 200,000 bytes a second.
    line.sendStarted(t0);
    line.sendStarted(t0);
    line.sendEnded(t0 + 10s, 1'000'000);
    line.sendEnded(t0 + 10s, 1'000'000);
    ASSERT_TRUE(line.bytesPerSecond());
    EXPECT_DOUBLE_EQ(*line.bytesPerSecond(), 200'000);

    // Idle time between sends is not the line's: 5 s more of one scan of 1,000,000 bytes.
    line.sendStarted(t0 + 100s);
    line.sendEnded(t0 + 105s, 1'000'000);
    EXPECT_DOUBLE_EQ(*line.bytesPerSecond(), 3'000'000.0 / 15);

    // A send Microsoft never answered carried nothing, but its time counts.
    line.sendStarted(t0 + 200s);
    line.sendEnded(t0 + 215s, 0);
    EXPECT_DOUBLE_EQ(*line.bytesPerSecond(), 3'000'000.0 / 30);
}

// A line that changes is seen within a few minutes of sending, whatever came before.
TEST(LineRateTest, FollowsALineThatChanges) {
    const Clock::time_point t0{};
    LineRate line;
    Clock::time_point at = t0;
    for (int i = 0; i < 100; i++, at += 1s) {  // a fast line: 10,000,000 bytes a second
        line.sendStarted(at);
        line.sendEnded(at + 1s, 10'000'000);
    }
    for (int i = 0; i < 20; i++, at += 30s) {  // then 10,000 bytes a second
        line.sendStarted(at);
        line.sendEnded(at + 30s, 300'000);
    }
    ASSERT_TRUE(line.bytesPerSecond());
    EXPECT_LT(*line.bytesPerSecond(), 50'000);
}

}  // namespace
}  // namespace ferrovane::relay
