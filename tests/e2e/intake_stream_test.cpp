// Scans streamed into the queue as they arrive: a big one in bounded memory, connections cut
// at any point leaving nothing behind, and the time limits of a slow or stalled copier link.
#include <csignal>
#include <fstream>
#include <thread>

#include "e2e/intake_fixture.h"

namespace ferrovane::testing {
namespace {

class StreamTest : public IntakeTest {
protected:
    // A kB figure of the service from /proc/PID/status ("VmRSS", "VmHWM"); -1 when unknown.
    long memoryKB(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(service->pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
        }
        return -1;
    }
    bool partialInQueue() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "queue", ec)) {
            if (e.path().string().ends_with(".eml.part")) return true;
        }
        return false;
    }
    // A client inside a transaction, ready for DATA or BDAT.
    std::unique_ptr<SmtpClient> transaction() {
        auto c = connect();
        c->send("EHLO copier\r\nMAIL FROM:<scan@copier>\r\nRCPT TO:<desk@example.com>\r\n");
        EXPECT_EQ(c->reply().substr(0, 4), "250-");
        EXPECT_EQ(c->reply().substr(0, 4), "250 ");
        EXPECT_EQ(c->reply().substr(0, 4), "250 ");
        return c;
    }
};

TEST_F(StreamTest, SixtyMegabyteScanInBoundedMemory) {
    start();
    auto c = transaction();
    EXPECT_EQ(c->cmd("DATA").substr(0, 4), "354 ");
    const std::string head = "Subject: a big scan\r\nContent-Type: application/pdf\r\n\r\n";
    const std::string line = std::string(76, 'Q') + "\r\n";
    std::string block;
    for (int i = 0; i < 13000; i++) block += line;  // about 1 MB
    const int blocks = 59;                            // 59,826,054 bytes with the head: 60 MB
    ASSERT_TRUE(c->send(head));
    long peakRSS = 0;
    for (int i = 0; i < blocks; i++) {
        ASSERT_TRUE(c->send(block));
        if (i % 10 == 9) peakRSS = std::max(peakRSS, memoryKB("VmRSS"));
    }
    // Read before the end: once queued, the sender reads the scan for its own work.
    long hwm = memoryKB("VmHWM");
    ASSERT_TRUE(c->send(".\r\n"));
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    std::cout << "[ memory   ] 60 MB scan coming in: VmRSS up to " << peakRSS / 1024 << " MiB, VmHWM "
              << hwm / 1024 << " MiB\n";
    RecordProperty("VmHWM_kB", static_cast<int>(hwm));
    EXPECT_GT(hwm, 0);
    EXPECT_LT(hwm, 64 * 1024) << "the service held the scan in memory";

    // Kept whole: queued, or already given up on by the sender (too big to send at once).
    EXPECT_EQ(keptSizes(), std::vector<size_t>{head.size() + blocks * block.size()});
    EXPECT_TRUE(logHas("Received a scan from 127.0.0.1 for desk@example.com (57.1 MB)")) << log();
}

TEST_F(StreamTest, AConnectionCutAnywhereLeavesNothing) {
    start();
    const std::string megabyte = [] {
        std::string s;
        while (s.size() < 1024 * 1024) s += "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\n";
        return s;
    }();
    struct Case {
        const char* name;
        std::string wire;      // after RCPT; the connection is cut once the scan is coming in
        bool continues = false;  // a BDAT chunk is answered first
    };
    const Case cases[] = {
        {"right after DATA", "DATA\r\n"},
        {"in the headers", "DATA\r\nSubject: cut\r\nTo: desk@exa"},
        {"after a megabyte", "DATA\r\n" + megabyte},
        {"before the closing dot", "DATA\r\nSubject: cut\r\n\r\nall of it\r\n"},
        {"after a lone dot without its line end", "DATA\r\nSubject: cut\r\n\r\nbody\r\n."},
        {"inside a chunk", "BDAT 2000000\r\n" + megabyte},
        {"between chunks", "BDAT 10\r\n0123456789", true},
        {"after the last chunk's command", "BDAT 100 LAST\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = transaction();
        c->send(tc.wire);
        if (tc.wire.rfind("DATA", 0) == 0) {
            EXPECT_EQ(c->reply().substr(0, 4), "354 ");
        }
        if (tc.continues) {
            EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
        }
        // The scan is on its way into the queue when the copier goes.
        ASSERT_TRUE(eventually([&] { return partialInQueue(); }, 30s));
        c->close();
        EXPECT_TRUE(eventually([&] { return queueFiles() == 0; }, 30s));
    }
    EXPECT_FALSE(logHas("Received a scan")) << log();
    EXPECT_FALSE(logHas("Cut off a scan")) << log();

    // The service goes on taking scans.
    auto c = transaction();
    c->send("BDAT 5 LAST\r\nwhole");
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(queue().size(), 1u);
}

// The test build of the binary, with limits of 2 seconds without progress and 8 in all.
class SlowLinkTest : public StreamTest {
protected:
    void SetUp() override { start({.messageLimits = "2000,8000"}); }
    // Sends a line every 500 ms, `times` times, or until the service hangs up.
    static void trickle(SmtpClient& c, int times) {
        for (int i = 0; i < times; i++) {
            if (!c.send("a line of a scan on a slow link\r\n")) return;
            std::this_thread::sleep_for(500ms);
        }
    }
};

TEST_F(SlowLinkTest, ProgressKeepsAScanAlive) {
    auto c = transaction();
    EXPECT_EQ(c->cmd("DATA").substr(0, 4), "354 ");
    trickle(*c, 10);  // 5 seconds, well past the 2 without progress
    EXPECT_EQ(c->cmd("."), "250 2.0.0 OK: queued\r\n");

    // BDAT the same, with a pause between chunks.
    c->send("MAIL FROM:<scan@copier>\r\nRCPT TO:<desk@example.com>\r\n");
    c->reply();
    c->reply();
    c->send("BDAT 330\r\n");
    trickle(*c, 10);
    EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
    std::this_thread::sleep_for(1s);
    c->send("BDAT 4 LAST\r\nend.");
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");

    EXPECT_EQ(logCount("Received a scan from 127.0.0.1"), 2u) << log();
    EXPECT_FALSE(logHas("Cut off a scan")) << log();
}

TEST_F(SlowLinkTest, AStallCutsTheScanAndSaysWhy) {
    const std::string stalled =
        "Cut off a scan from 127.0.0.1: nothing more of the message came for 2 seconds. The copier's network link is "
        "too slow or keeps dropping; check its cable or Wi-Fi, then scan again.";
    for (const char* start : {"DATA\r\n", "BDAT 10\r\n0123456789"}) {
        SCOPED_TRACE(start);
        size_t before = logCount(stalled);
        auto c = transaction();
        c->send(start);
        c->reply();  // 354, or Continue
        if (std::string(start) == "DATA\r\n") trickle(*c, 2);  // some progress, then none
        EXPECT_EQ(c->reply(), "421 4.4.2 Idle timeout, bye bye\r\n");
        EXPECT_TRUE(c->closedByServer());
        EXPECT_TRUE(eventually([&] { return logCount(stalled) == before + 1; })) << log();
        EXPECT_EQ(queueFiles(), 0u);
    }
}

TEST_F(SlowLinkTest, AScanStillComingAtTheCapIsCut) {
    auto c = transaction();
    EXPECT_EQ(c->cmd("DATA").substr(0, 4), "354 ");
    // Never a pause of 2 seconds, but still not done after 8.
    trickle(*c, 40);
    EXPECT_TRUE(c->closedByServer());
    EXPECT_TRUE(eventually([&] { return logHas("Cut off a scan from 127.0.0.1: the message was still coming in after 8 seconds."); }))
        << log();
    EXPECT_EQ(queueFiles(), 0u);
}

}  // namespace
}  // namespace ferrovane::testing
