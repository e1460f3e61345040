/*
 * Pins down how Time reads, prints, compares and shifts instants. Text goes in through
 * Time::parseRFC3339, whose result tests false on malformed input, and comes back out through the
 * printing methods, so parser and printer are checked against each other. The clock behind
 * Time::now() is shared state, so the test that replaces it also puts it back.
 */
#include <gtest/gtest.h>

#include "common/time.h"

namespace ferrovane {
namespace {

TEST(TimeTest, ZeroTimeIsWrittenAsYearOne) {
    Time zero;
    EXPECT_TRUE(zero.isZero());
    EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
    auto parsed = Time::parseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->isZero());
}

TEST(TimeTest, RoundTripsRFC3339) {
    struct Case {
        const char* text;
        int64_t unixSeconds;
        int nanos;
        int offset;
    };
    // The first four rows name instants in the same second: 04:35 at -04:30 is 09:05 UTC, and the
    // offset is -(4*3600 + 30*60) = -16200. Eight fraction digits, .00000001, make 10 ns.
    const Case cases[] = {
        {"2026-03-07T09:05:00Z", 1772874300, 0, 0},
        {"2026-03-07T09:05:00.5Z", 1772874300, 500000000, 0},
        {"2026-03-07T10:05:00.123456789+01:00", 1772874300, 123456789, 3600},
        {"2026-03-07T04:35:00.00000001-04:30", 1772874300, 10, -16200},
        {"1969-12-31T23:59:59Z", -1, 0, 0},
        {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = Time::parseRFC3339(c.text);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->unixSeconds(), c.unixSeconds);
        EXPECT_EQ(t->nanosecond(), c.nanos);
        EXPECT_EQ(t->offset(), c.offset);
        EXPECT_EQ(t->rfc3339(), c.text);
    }
}

TEST(TimeTest, RefusesWhatIsNotRFC3339) {
    for (const char* bad : {"", "2026-03-07", "2026-03-07T09:05:00", "2026-13-01T00:00:00Z",
                            "2026-02-30T00:00:00Z", "2026-03-07T09:05:00.Z", "2026-03-07T09:05:00+0100",
                            "2026-03-07T09:05:00Zjunk", "2026-03-07 09:05:00Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Time::parseRFC3339(bad));
    }
}

TEST(TimeTest, CivilFieldsAndPrintedForms) {
    Time t = *Time::parseRFC3339("2026-03-07T09:05:03.25+02:00");
    EXPECT_EQ(t.dateTime(), "2026-03-07 09:05:03");
    EXPECT_EQ(t.rfc5322(), "Sat, 07 Mar 2026 09:05:03 +0200");
    EXPECT_EQ(t.utc().rfc3339(), "2026-03-07T07:05:03.25Z");
    // Equality looks at the instant, not the offset: 07:05:03.25Z equals 09:05:03.25+02:00.
    EXPECT_EQ(t.utc(), t);
}

TEST(TimeTest, ClockCanBeReplaced) {
    Time fixed = *Time::parseRFC3339("2030-01-01T00:00:00Z");
    setClock([&] { return fixed; });
    EXPECT_EQ(Time::now(), fixed);
    // The lambda refers to the local fixed, so it must be gone before this test returns.
    setClock(nullptr);
    EXPECT_GT(Time::now(), *Time::parseRFC3339("2026-01-01T00:00:00Z"));
}

TEST(TimeTest, AddAndSince) {
    Time t = *Time::parseRFC3339("2026-03-07T09:05:00Z");
    Time later = t.add(std::chrono::milliseconds(1500));
    EXPECT_EQ(later.rfc3339(), "2026-03-07T09:05:01.5Z");
    EXPECT_EQ(later.since(t), std::chrono::milliseconds(1500));
    EXPECT_EQ(t.since(later), std::chrono::milliseconds(-1500));
}

}  // namespace
}  // namespace ferrovane
