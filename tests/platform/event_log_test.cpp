// The system's event log: the levels the document names, and a writer that never stops or
// fails its caller, whether the system keeps the record or not.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/platform.h"

namespace ferrovane::platform {
namespace {

TEST(EventLog, LevelsAreErrorWarnAndInformationForAnythingElse) {
    struct Case {
        const char* level;
        EventLevel want;
    };
    const Case cases[] = {
        {"error", EventLevel::error},       {"warn", EventLevel::warning},       {"info", EventLevel::information},
        {"", EventLevel::information},      {"Error", EventLevel::information}, {"warning", EventLevel::information},
        {"debug", EventLevel::information},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(eventLevel(c.level), c.want);
    }
}

TEST(EventLog, WritingNeverFailsTheCaller) {
    writeEventLog("info", 2, "Ferrovane 0.2.1 started. Setup page: http://localhost:2526");
    writeEventLog("warn", 60, "A copier at 192.168.1.50 tried SSL/TLS, which is off. Turn SSL/TLS off on the copier.");
    writeEventLog("error", 20, "A scan couldn't be delivered: caf\xc3\xa9 \xe2\x80\x94 moved to the failed folder.");
    writeEventLog("info", 90, std::string(40000, 'x'));  // longer than a Windows record holds
    writeEventLog("info", 1, "");

    // The one handle is opened once, whichever thread comes first.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 2; i++) writeEventLog("info", 1, "Ferrovane is working again.");
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace ferrovane::platform
