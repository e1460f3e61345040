// A slow office line: scans of over a megabyte on a line of 1 Mbit/s, where sending one takes
// far longer than a request's time limit (cut to 10 s here, where the real one is 120 s). A
// request that carries a scan is limited by its progress, not by the whole time: every scan
// goes out exactly once, none is cut off and sent again.
#include <thread>

#include "e2e/faults_fixture.h"

namespace ferrovane::testing {
namespace {

TEST_F(FaultsTest, LargeScansOnASlowLineGoOutOnceEach) {
    prepare();
    // Held in the queue until the line is slow.
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try again later"));
    start(FERROVANE_FAKEMS_BINARY,
          {{"FERROVANE_TEST_SENDER_TICK_MS", "300"}, {"FERROVANE_TEST_HTTP_LIMITS", "10000,20000"}});
    const std::vector<std::string> markers = {"slow-line-1-5e2a", "slow-line-2-91cd", "slow-line-3-0b7f"};
    for (const std::string& marker : markers) ASSERT_EQ(scan(scanText(marker, 1'500'000)), queuedReply);
    for (const std::string& marker : markers) {
        ASSERT_TRUE(eventually([&] { return recordOf(marker).value("tries", 0) >= 1; }, 60s)) << log();
    }

    // The loopback, and with it the way to Microsoft, carries 1 Mbit/s from here on, in the
    // packets of an office line: some sixteen seconds for each scan, as base64 in a sendMail.
    Finished mtu = runProgram({"/usr/sbin/ip", "link", "set", "dev", "lo", "mtu", "1500"});
    ASSERT_EQ(mtu.exitCode, 0) << mtu.err;
    Finished shaped = runProgram(
        {"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "1mbit", "burst", "16kb", "latency",
         "400ms"});
    ASSERT_EQ(shaped.exitCode, 0) << shaped.err;
    ms->restoreDefault(MsRoute::sendMail);

    EXPECT_TRUE(eventually(
        [&] {
            for (const std::string& marker : markers) {
                if (delivered(marker) == 0) return false;
            }
            return filesIn("queue") == 0;
        },
        180s))
        << log();
    // Time for a few more passes: nothing goes out twice.
    std::this_thread::sleep_for(2s);
    for (const std::string& marker : markers) EXPECT_EQ(delivered(marker), 1u) << marker << "\n" << log();
    EXPECT_EQ(filesIn("failed"), 0u);
}

}  // namespace
}  // namespace ferrovane::testing
