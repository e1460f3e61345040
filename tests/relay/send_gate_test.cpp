#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "relay/send_gate.h"

namespace ferrovane::relay {
namespace {

using namespace std::chrono_literals;

struct Reply {
    bool blocksAll;
    std::optional<std::chrono::seconds> retryAfter;
};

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
        {"one went through: four", {{false, {}}}, maxSendsInFlight, maxSendsInFlight},
        {"the first one blocked everything", {{true, {}}}, 0, 0},
        {"a later one blocked everything", {{false, {}}, {false, {}}, {true, {}}}, 0, 0},
        {"throttled for 2 s: none until it has passed", {{false, {}}, {true, 2s}}, 0, 0},
        // The gate stays shut for this pass; the wait carries over to the next (below).
        {"a longer wait wins over a shorter one", {{true, 10s}, {true, 1s}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendGate gate;
        for (const auto& r : c.replies) gate.record(r.blocksAll, r.retryAfter, start);
        EXPECT_EQ(gate.sendsAllowed(start), c.allowedNow);
        EXPECT_EQ(gate.sendsAllowed(start.add(5s)), c.allowedLater);
    }
}

TEST(SendGateTest, AWaitGraphAskedForHoldsTheNextPassesBack) {
    const Time start = Time::fromUnix(1700000000, 0, 0);
    SendGate first;
    first.record(true, 10s, start);
    first.record(true, 1s, start);
    EXPECT_EQ(first.throttledUntil(), start.add(10s)) << "the longest wait holds";

    SendGate next(first.throttledUntil());
    EXPECT_EQ(next.sendsAllowed(start.add(9s)), 0);
    EXPECT_EQ(next.sendsAllowed(start.add(10s)), 1) << "over at the second Graph named";

    // The clock set back by a day: no reply asked for that long a wait.
    EXPECT_EQ(next.sendsAllowed(start.add(-24h)), 1);
}

}  // namespace
}  // namespace ferrovane::relay
