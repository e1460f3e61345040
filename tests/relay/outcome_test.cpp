#include <gtest/gtest.h>

#include "graph/call.h"
#include "graph/tokens.h"
#include "relay/outcome.h"

namespace ferrovane::relay {
namespace {

using namespace std::chrono_literals;

TEST(OutcomeTest, TheArrivalTimeDecidesWhenATemporaryFailureIsGivenUp) {
    const Time now = Time::fromUnix(1700000000);
    const Error timedOut("the request to Microsoft 365 timed out", ErrorKind::timeout);
    struct Case {
        const char* name;
        Time arrived;
        Fate fate;
    };
    const Case cases[] = {
        {"71 hours ago", now.add(-71h), Fate::retry},
        {"73 hours ago", now.add(-73h), Fate::givenUp},
        // Nobody knows when it came: it is never given up for its age.
        {"unknown", Time(), Fate::retry},
        // A damaged or hand-written record: far-off times compare without overflowing.
        {"year 1000", *Time::parseRFC3339("1000-01-01T00:00:00Z"), Fate::givenUp},
        {"year 9999", *Time::parseRFC3339("9999-12-31T23:59:59Z"), Fate::retry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = outcomeOf(timedOut, c.arrived, now);
        EXPECT_EQ(o.fate, c.fate);
        EXPECT_EQ(o.blocksAll, c.fate == Fate::retry);
    }
}

TEST(OutcomeTest, NothingToSendWithLeavesTheScanAsItIsAndEndsThePass) {
    const Time now = Time::fromUnix(1700000000);
    const Error stopping("the request was cut short", ErrorKind::cancelled);
    for (const Error& err : {graph::errSignedOut(), stopping}) {
        SCOPED_TRACE(err.text());
        // However old the scan: nothing was tried.
        Outcome o = outcomeOf(err, now.add(-100h), now);
        EXPECT_EQ(o.fate, Fate::untouched);
        EXPECT_TRUE(o.blocksAll);
    }
    Outcome sent = outcomeOf(Error(), now.add(-100h), now);
    EXPECT_EQ(sent.fate, Fate::sent);
    EXPECT_FALSE(sent.blocksAll);
    Outcome busy = outcomeOf(graph::graphError(503, "Busy"), now, now);
    EXPECT_EQ(busy.fate, Fate::retry);
    EXPECT_FALSE(busy.blocksAll);
}

TEST(BlocksAllTest, OnlyFailuresOfOneMessageLetThePassGoOn) {
    struct row {
        const char* name;
        Error err;
        bool blocks;
    };
    const row rows[] = {
        {"network", Error("connection refused"), true},
        {"time-out", Error("timed out", ErrorKind::timeout), true},
        // A large scan stalled part way on a slow line: the small ones behind it still go.
        {"stalled upload", Error("stopped moving", ErrorKind::stalled), false},
        {"stalled upload wrapped", Error::wrap("attachment upload failed: ", Error("stopped moving", ErrorKind::stalled)), false},
        {"signed out", graph::errSignedOut(), true},
        {"401", graph::graphError(401, ""), true},
        {"429", graph::graphError(429, ""), true},
        {"429 wrapped", Error::wrap("couldn't send: ", graph::graphError(429, "")), true},
        {"500", graph::graphError(500, ""), false},
        {"503 wrapped", Error::wrap("couldn't send: ", graph::graphError(503, "")), false},
        {"403", graph::graphError(403, ""), false},
    };
    for (const auto& r : rows) EXPECT_EQ(blocksAll(r.err), r.blocks) << r.name;
}

}  // namespace
}  // namespace ferrovane::relay
