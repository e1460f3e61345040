#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include "common/text.h"
#include "log_fixture.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "store/config.h"
#include "store/log.h"
#include "support/environment.h"
#include "support/files.h"

namespace ferrovane::store {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

TEST_F(ActivityLog, LineIsLocalTimeTwoSpacesTextAndCRLF) {
    logf("Received a scan from %s at %s (%d pages).", quote("HP LaserJet").c_str(), "10.0.0.5", 3);
    logLine("Sent a scan to it@contoso.example.");
    EXPECT_EQ(readFile(logFile()), std::string(stamp) + "Received a scan from \"HP LaserJet\" at 10.0.0.5 (3 pages).\r\n" +
                                       stamp + "Sent a scan to it@contoso.example.\r\n");

    auto events = recentEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Text, "Sent a scan to it@contoso.example.");
    EXPECT_EQ(events[1].Text, "Received a scan from \"HP LaserJet\" at 10.0.0.5 (3 pages).");
    EXPECT_EQ(events[1].At, fixedTime);
}

TEST_F(ActivityLog, WithoutAWritableFolderTheLineIsKeptInMemory) {
    fs::remove_all(folder.data());
    logLine("Ferrovane 0.2.1 started.");
    EXPECT_FALSE(fs::exists(folder.data()));
    ASSERT_EQ(recentEvents().size(), 1u);
    EXPECT_EQ(logTail(1000), "The log is empty.\r\n");
}

// A full disk that takes only part of a line (the system's own limit: log_linux_test.cpp).
TEST_F(ActivityLog, ALineTheDiskTookOnlyInPartIsCutOffAgain) {
    logLine("Listening for the copier on port 25");
    const std::string before = readFile(logFile());
    platform::setDiskSpaceForTest(10);
    logLine("Couldn't save a scan from 10.0.0.5: no space left on the disk");
    platform::setDiskSpaceForTest(-1);
    EXPECT_EQ(readFile(logFile()), before);

    // Space again: the next line starts on a line of its own; the lost one is still shown.
    logLine("Sent a scan to it@contoso.example");
    EXPECT_EQ(readFile(logFile()), before + stamp + "Sent a scan to it@contoso.example\r\n");
    EXPECT_EQ(recentEvents().size(), 3u);
}

TEST_F(ActivityLog, RecentEventsAreAtMostTheNewest30NewestFirst) {
    struct Case {
        int lines;
        size_t shown;
    };
    for (const Case& c : {Case{5, 5}, Case{30, 30}, Case{201, 30}}) {
        SCOPED_TRACE(c.lines);
        resetLogForTest();
        for (int i = 1; i <= c.lines; i++) logf("line %d", i);
        auto events = recentEvents();
        ASSERT_EQ(events.size(), c.shown);
        for (size_t k = 0; k < events.size(); k++) EXPECT_EQ(events[k].Text, format("line %d", c.lines - int(k)));
    }
}

TEST_F(ActivityLog, RotatesOnlyWhenBiggerThanTheLimit) {
    const std::string line = std::string(stamp) + "boundary line\r\n";
    writeFile(logFile(), std::string(static_cast<size_t>(maxLogSize) - line.size(), '.'));

    logLine("boundary line");  // exactly 5242880 bytes: stays
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(logFile())), maxLogSize);
    EXPECT_FALSE(fs::exists(oldFile()));

    logLine("boundary line");  // one line past: becomes log.old.txt
    EXPECT_FALSE(fs::exists(logFile()));
    ASSERT_TRUE(fs::exists(oldFile()));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(oldFile())), maxLogSize + static_cast<int64_t>(line.size()));

    logLine("fresh line");  // starts a new log.txt
    EXPECT_EQ(readFile(logFile()), std::string(stamp) + "fresh line\r\n");
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(oldFile())), maxLogSize + static_cast<int64_t>(line.size()));
}

TEST_F(ActivityLog, ARotationReplacesTheOldLog) {
    setLogRotateSizeForTest(100);
    writeFile(oldFile(), "history\r\n");
    // 50 bytes a line: the second reaches 100 and stays, the third passes the limit.
    for (int i = 0; i < 3; i++) logLine("a line of just fifty bytes.");
    EXPECT_EQ(readFile(oldFile()), std::string(stamp) + "a line of just fifty bytes.\r\n" + stamp +
                                       "a line of just fifty bytes.\r\n" + stamp + "a line of just fifty bytes.\r\n");
    EXPECT_FALSE(fs::exists(logFile()));
}

// Many tasks cross the limit at the same moment: only one of them may rename log.txt.
// A second rename would move a fresh, short log.txt over the log.old.txt just made and
// lose its lines, so every line must be found, whole, in one of the two files.
TEST_F(ActivityLog, ManyTasksCrossingTheLimitRotateOnce) {
    // Windows appends a write to a file opened for appending only whole, at its end; Wine
    // overwrites now and then a line another task appended while the file was renamed.
    if (testing::underWine()) GTEST_SKIP() << "Wine's appends are not whole while the file is renamed";
    constexpr int threads = 8, perThread = 60, limit = 16384;
    setLogRotateSizeForTest(limit);
    const std::string tail = " " + std::string(30, 'x') + "\r";
    for (int round = 0; round < 15; round++) {
        SCOPED_TRACE(round);
        fs::remove(logFile());
        fs::remove(oldFile());
        std::latch start(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            pool.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < perThread; i++) logf("task %d line %02d %s", t, i, std::string(30, 'x').c_str());
            });
        }
        for (auto& th : pool) th.join();

        // About 1.8 times the limit in all: exactly one rotation is due.
        ASSERT_TRUE(fs::exists(oldFile()));
        EXPECT_GT(fs::file_size(oldFile()), static_cast<uintmax_t>(limit));
        std::set<std::pair<int, int>> seen;
        size_t lines = 0;
        for (const auto& path : {oldFile(), logFile()}) {
            std::string text = readFile(path);
            ASSERT_TRUE(text.empty() || text.back() == '\n');
            size_t pos = 0;
            while (pos < text.size()) {
                size_t nl = text.find('\n', pos);
                std::string one = text.substr(pos, nl - pos);
                pos = nl + 1;
                // Whole means exactly the line one task wrote, nothing more or less.
                int task = -1, index = -1;
                std::sscanf(one.c_str(), "2026-03-07 10:05:00  task %d line %d", &task, &index);
                ASSERT_EQ(one, std::string(stamp) + format("task %d line %02d", task, index) + tail)
                    << "split or mixed line";
                seen.insert({task, index});
                lines++;
            }
        }
        EXPECT_EQ(lines, size_t(threads * perThread));
        EXPECT_EQ(seen.size(), size_t(threads * perThread));
    }
}

TEST_F(ActivityLog, TailStartsAtAWholeLine) {
    EXPECT_EQ(logTail(524288), "The log is empty.\r\n");
    for (int i = 1; i <= 5; i++) logf("line %d", i);
    auto line = [](int i) { return std::string(stamp) + format("line %d\r\n", i); };
    const size_t lineSize = stampSize + 6 + 2;
    std::string all;
    for (int i = 1; i <= 5; i++) all += line(i);
    ASSERT_EQ(all.size(), 5 * lineSize);

    struct Case {
        int64_t limit;
        std::string want;
    };
    const Case cases[] = {
        {524288, all},
        {int64_t(all.size()), all},
        {int64_t(all.size()) - 1, line(2) + line(3) + line(4) + line(5)},
        {int64_t(lineSize) + 5, line(5)},
        // The last two lines exactly: the cut falls on a line start and that line is dropped too.
        {int64_t(2 * lineSize), line(5)},
        {5, ""},
        {0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::string got = logTail(c.limit);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), static_cast<size_t>(std::max<int64_t>(c.limit, 0)));
    }
}

TEST_F(ActivityLog, TailWithoutALineBreakKeepsEverythingRead) {
    writeFile(logFile(), "one very long line without an end");
    EXPECT_EQ(logTail(8), "t an end");
    EXPECT_EQ(logTail(6), "an end");
    writeFile(logFile(), "");
    EXPECT_EQ(logTail(100), "");
}

TEST(EventSink, ATestSinkReceivesEveryRecordUntilRemoved) {
    struct Record {
        std::string level;
        int id;
        std::string text;
    };
    std::vector<Record> got;
    setEventSink([&](const std::string& level, int id, const std::string& text) { got.push_back({level, id, text}); });
    eventSink("info", 2, "Ferrovane 0.2.1 started. Setup page: http://localhost:2526");
    eventSink("error", 20, "A scan could not be delivered.");
    eventSink("warn", 60, "A copier tried TLS.");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].level, "error");
    EXPECT_EQ(got[1].id, 20);
    EXPECT_EQ(got[1].text, "A scan could not be delivered.");
    EXPECT_EQ(got[2].level, "warn");
    EXPECT_EQ(got[2].id, 60);

    // Back to the journal writer; without a journal the record is dropped quietly.
    setEventSink(nullptr);
    eventSink("info", 90, "This is a test alert.");
    writeEventLog("error", 10, "Microsoft 365 needs a new sign-in.");
    EXPECT_EQ(got.size(), 3u);
}

TEST(EventSink, SinkIsSafeToCallFromManyThreads) {
    std::atomic<int> calls{0};
    setEventSink([&](const std::string&, int, const std::string&) { calls++; });
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; t++) {
        pool.emplace_back([] {
            for (int i = 0; i < 100; i++) eventSink("info", 1, "working again");
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(calls, 400);
}

}  // namespace
}  // namespace ferrovane::store
