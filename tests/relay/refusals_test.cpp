// The log's note of hosts outside the local network: one line per address and minute,
// however often they knock, with the count of the refusals in between.
#include <gtest/gtest.h>

#include "common/time.h"
#include "relay/refusals.h"
#include "store/config.h"
#include "support/files.h"

namespace ferrovane::relay {
namespace {

class RefusalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store::resetConfigForTest();
        store::loadConfig();
        resetRefusalsForTest();
        setClock([this] { return now; });
    }
    void TearDown() override { setClock(nullptr); }

    std::string log() const { return ferrovane::testing::readFile(data_.data() / "log.txt"); }
    size_t lines(const std::string& part) const { return ferrovane::testing::countOf(log(), part); }
    void wait(int seconds) { now = now.add(std::chrono::seconds(seconds)); }
    static std::string clock(const Time& t) { return t.local().dateTime().substr(11); }

    ferrovane::testing::DataFolder data_;
    Time now = Time::fromUnix(1765800000);
};

TEST_F(RefusalsTest, OneLinePerAddressAndMinuteWithTheCount) {
    const std::vector<uint8_t> outsider{100, 64, 0, 1}, other{198, 51, 100, 7};
    const Time first = now;
    for (int i = 0; i < 50; i++) {
        logRefusal(outsider);
        wait(1);
    }
    logRefusal(other);
    EXPECT_EQ(lines("Refused a connection from 100.64.0.1 (not on this network)"), 1u) << log();
    EXPECT_EQ(lines("Refused a connection from 198.51.100.7 (not on this network)"), 1u) << log();
    EXPECT_EQ(lines("Refused a connection from"), 2u) << log();

    // A minute after its line, the next refusal is written with the count since then.
    wait(10);
    logRefusal(outsider);
    EXPECT_EQ(lines("Refused a connection from 100.64.0.1 (not on this network; 50 refusals since " + clock(first) +
                    ")"),
              1u)
        << log();
    const Time second = now;
    logRefusal(outsider);
    EXPECT_EQ(lines("Refused a connection from 100.64.0.1"), 2u) << log();
    wait(600);
    logRefusal(outsider);
    EXPECT_EQ(lines("Refused a connection from 100.64.0.1 (not on this network; 2 refusals since " + clock(second) +
                    ")"),
              1u)
        << log();
}

TEST_F(RefusalsTest, ManyAddressesKeepTheTableBounded) {
    // Far more hosts than the table holds, all within one minute: each address is still
    // written at most once, and the ones already known are still held back.
    for (int i = 0; i < 5000; i++) logRefusal({100, 64, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)});
    size_t written = lines("Refused a connection from");
    EXPECT_GE(written, 4000u);
    EXPECT_LE(written, 5000u);
    logRefusal({100, 64, 0, 1});
    EXPECT_EQ(lines("Refused a connection from"), written);
    // A minute later the old entries make room again.
    wait(61);
    logRefusal({100, 65, 0, 1});
    EXPECT_EQ(lines("Refused a connection from 100.65.0.1 (not on this network)"), 1u);
}

}  // namespace
}  // namespace ferrovane::relay
