#include <gtest/gtest.h>

#include "health/text.h"
#include "support/environment.h"

namespace ferrovane::health {
namespace {

TEST(WhenTest, LocalMonthDayAndTime) {
    testing::LocalZone zone(3);  // three hours east of UTC, no daylight saving
    struct Case {
        Time at;
        const char* text;
    };
    const Case cases[] = {
        // 2024-03-05 06:07:59 UTC is 09:07 local: minutes are cut, not rounded.
        {Time::fromUnix(1709618879), "Mar 5 09:07"},
        // Shown in local time whatever offset the value carries.
        {Time::fromUnix(1709618879, 0, -8 * 3600), "Mar 5 09:07"},
        // The local day may be the next one.
        {Time::fromUnix(1735680600), "Jan 1 00:30"},  // 2024-12-31 21:30 UTC
        {Time::fromUnix(1702222200), "Dec 10 18:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(when(c.at), c.text);
    }
}

TEST(ScansTest, CountPhrase) {
    EXPECT_EQ(scans(0), "0 scans");
    EXPECT_EQ(scans(1), "1 scan");
    EXPECT_EQ(scans(2), "2 scans");
    EXPECT_EQ(scans(1000), "1000 scans");
}

}  // namespace
}  // namespace ferrovane::health
