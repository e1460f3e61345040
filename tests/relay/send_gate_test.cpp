#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "relay/send_gate.h"

namespace ferrovane::relay {
namespace {

using namespace std::chrono_literals;

struct Reply {
    bool answered;
    bool blocksAll;
    std::optional<std::chrono::seconds> retryAfter;
};
const Reply wentThrough{true, false, {}};
const Reply refusedThisOne{true, false, {}};  // a Graph error about this scan alone (500)
const Reply noAnswer{false, false, {}};        // too big, unreadable: Microsoft never saw it
const Reply blockedAll{false, true, {}};       // network down, signed out

// How many sends of nothing may be in flight at once: the count rules alone.
int sendsAllowed(const SendGate& gate, const Time& now) {
    int n = 0;
    while (n <= maxSendsInFlight && gate.mayStart(now, n, 0, 0, std::nullopt)) n++;
    return n;
}

// Replies recorded one after another at `start`, and how many sends may then be in flight,
// right away and 5 s later.
struct GateCase {
    const char* name;
    std::vector<Reply> replies;
    int allowedNow;
    int allowedLater;
};

TEST(SendGateTest, HowManySendsMayBeInFlight) {
    const Time start = Time::fromUnix(1700000000, 0, 0);
    const std::vector<GateCase> cases = {
        {"a pass starts with one send", {}, 1, 1},
        {"one went through: four", {wentThrough}, maxSendsInFlight, maxSendsInFlight},
        {"Graph refused one scan: it answered, four", {refusedThisOne}, maxSendsInFlight, maxSendsInFlight},
        {"no answer yet (a scan too big or unreadable): still one", {noAnswer, noAnswer}, 1, 1},
        {"the first one blocked everything", {blockedAll}, 0, 0},
        {"a later one blocked everything", {wentThrough, wentThrough, blockedAll}, 0, 0},
        {"throttled for 2 s: none until it has passed", {wentThrough, {true, true, 2s}}, 0, 0},
        // A reply that blocks only its own scan still holds every send back while its wait runs.
        {"a 503 with Retry-After: none until it has passed", {wentThrough, {true, false, 10s}}, 0, maxSendsInFlight},
        // The gate stays shut for this pass; the wait carries over to the next (below).
        {"a longer wait wins over a shorter one", {{true, true, 10s}, {true, true, 1s}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendGate gate;
        for (const auto& r : c.replies) gate.record(r.answered, r.blocksAll, r.retryAfter, start);
        EXPECT_EQ(sendsAllowed(gate, start), c.allowedNow);
        EXPECT_EQ(sendsAllowed(gate, start.add(5s).add(6s)), c.allowedLater);
    }
}

// Beside a running send, another starts only while the bytes in flight fit what the line
// carries in sendTimeGoal; one send alone always may.
TEST(SendGateTest, NoMoreBytesInFlightThanTheLineCarries) {
    const Time now = Time::fromUnix(1700000000, 0, 0);
    const double line = 100000;  // bytes a second: 2,000,000 bytes in 20 s
    ASSERT_EQ(sendTimeGoal, 20s);
    struct Case {
        const char* name;
        int running;
        uint64_t bytesRunning, bytes;
        std::optional<double> lineRate;
        bool mayStart;
    };
    const Case cases[] = {
        {"alone, however large and slow", 0, 0, 50'000'000, line, true},
        {"fits beside the one running", 1, 1'500'000, 500'000, line, true},
        {"one byte too many", 1, 1'500'000, 500'001, line, false},
        {"small scans side by side", 3, 300'000, 100'000, line, true},
        {"never more than four", 4, 400, 100, line, false},
        {"a line not measured yet: the count alone", 1, 50'000'000, 50'000'000, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendGate gate;
        gate.record(true, false, std::nullopt, now);
        EXPECT_EQ(gate.mayStart(now, c.running, c.bytesRunning, c.bytes, c.lineRate), c.mayStart);
    }
}

TEST(SendGateTest, AWaitGraphAskedForHoldsTheNextPassesBack) {
    const Time start = Time::fromUnix(1700000000, 0, 0);
    SendGate first;
    first.record(true, true, 10s, start);
    first.record(true, true, 1s, start);
    EXPECT_EQ(first.throttledUntil(), start.add(10s)) << "the longest wait holds";

    SendGate next(first.throttledUntil());
    EXPECT_EQ(sendsAllowed(next, start.add(9s)), 0);
    EXPECT_EQ(sendsAllowed(next, start.add(10s)), 1) << "over at the second Graph named";

    // The clock set back by a day: no reply asked for that long a wait.
    EXPECT_EQ(sendsAllowed(next, start.add(-24h)), 1);
}

}  // namespace
}  // namespace ferrovane::relay
