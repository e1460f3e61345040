// The data folder misbehaving under a running service: a full disk, a folder that turns
// read-only, a queue folder removed, a settings file replaced by garbage between two starts.
// A scan that can't be stored is refused for now (451), nothing is left half-written, what
// was accepted before is still delivered, and the service runs on.
#include <atomic>
#include <fstream>
#include <memory>
#include <csignal>
#include <thread>

#include "e2e/faults_fixture.h"

namespace ferrovane::testing {
namespace {

class StorageFaultsTest : public FaultsTest {
protected:
    // Appends a dated line to the log so that its last 4 KiB page has only `room` bytes left:
    // on a full tmpfs the service's next line can then only be written in part.
    void leaveRoomInLog(size_t room) {
        size_t size = readFile(data() / "log.txt").size();
        size_t want = (4096 - room - size % 4096 + 4096) % 4096;
        if (want < 40) want += 4096;
        std::string line = "2026-01-01 00:00:00  " + std::string(want - 23, '.') + "\r\n";
        std::ofstream(data() / "log.txt", std::ios::app | std::ios::binary) << line;
    }
};

TEST_F(StorageFaultsTest, AFullDiskRefusesAScanForNowAndTakesTheCopiersRetry) {
    prepare({.diskBytes = 8 << 20});
    // The first scan reaches Microsoft before the disk fills, and is held there until it is full.
    auto release = std::make_shared<std::atomic<bool>>(false);
    ms->handle(MsRoute::sendMail, [release](const MsRequest&) {
        for (int i = 0; i < 3000 && !*release; i++) std::this_thread::sleep_for(20ms);
        return MsReply::text(202, "");
    });
    start();
    ASSERT_EQ(scan(scanText("before-the-disk-filled-61f0")), queuedReply);
    ASSERT_TRUE(ms->waitFor(MsRoute::sendMail, 1, 60s)) << log();

    leaveRoomInLog(10);
    ASSERT_GT(fillDisk(folder.root()), 0u);
    const std::string big = scanText("full-disk-3c1d", 1 << 20);
    EXPECT_EQ(scan(big), saveFailedReply);
    // Nothing of the refused scan is left; the one before it is still queued whole.
    EXPECT_EQ(filesIn("queue"), 2u);
    EXPECT_FALSE(recordOf("before-the-disk-filled-61f0").is_null());
    EXPECT_NE(recentActivity().find("Couldn't save a scan from 127.0.0.1: "), std::string::npos);

    // Delivered while the disk is full: the settings can't be saved, and config.json stays whole.
    *release = true;
    ASSERT_TRUE(eventually([&] { return filesIn("queue") == 0; }, 60s)) << log();
    EXPECT_EQ(config().value("account", ""), faultsMailbox) << readFile(data() / "config.json");
    EXPECT_NE(config().value("refresh_token", ""), "");
    EXPECT_TRUE(wholeLines(log()));

    // Space returns: the copier's retry is taken and delivered.
    ms->restoreDefault(MsRoute::sendMail);
    fs::remove(folder.root() / "filler");
    EXPECT_EQ(scan(big), queuedReply);
    EXPECT_TRUE(eventually([&] { return delivered("full-disk-3c1d") == 1 && filesIn("queue") == 0; }, 60s)) << log();
    EXPECT_TRUE(wholeLines(log()));
    EXPECT_EQ(config().value("account", ""), faultsMailbox);
}

TEST_F(StorageFaultsTest, ADataFolderThatTurnsReadOnlyLosesNothing) {
    prepare();
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try again later"));
    start();
    ASSERT_EQ(scan(scanText("before-read-only-5e21")), queuedReply);
    ASSERT_TRUE(eventually([&] { return recordOf("before-read-only-5e21").value("tries", 0) >= 1; }, 60s)) << log();
    {
        Mount readOnly = Mount::readOnly(data());
        ASSERT_TRUE(readOnly.ok()) << readOnly.error();
        EXPECT_EQ(scan(scanText("during-read-only-8b40")), saveFailedReply);
        EXPECT_NE(recentActivity().find("Read-only file system"), std::string::npos);
        EXPECT_TRUE(service->running());
    }
    EXPECT_EQ(records().size(), 1u);

    // Writable again and Microsoft back: the copier's retry and the waiting scan both go out.
    ms->restoreDefault(MsRoute::sendMail);
    EXPECT_EQ(scan(scanText("during-read-only-8b40")), queuedReply);
    EXPECT_TRUE(eventually(
        [&] {
            return delivered("before-read-only-5e21") == 1 && delivered("during-read-only-8b40") == 1 &&
                   filesIn("queue") == 0;
        },
        60s))
        << log();
}

// The queue folder turns read-only while a scan waits (a file system remounted read-only
// after an I/O error). Once Microsoft takes the scan it is sent once while the program runs,
// though its files stay, and once more after a restart at most.
TEST_F(StorageFaultsTest, AScanSentFromAReadOnlyQueueGoesOutOnce) {
    prepare();
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try again later"));
    // A pass every 200 ms instead of every minute.
    const std::map<std::string, std::string> quickPasses = {{"FERROVANE_TEST_SENDER_TICK_MS", "200"}};
    start(FERROVANE_FAKEMS_BINARY, quickPasses);
    ASSERT_EQ(scan(scanText("read-only-queue-4d19")), queuedReply);
    ASSERT_TRUE(eventually([&] { return recordOf("read-only-queue-4d19").value("tries", 0) >= 1; }, 60s)) << log();

    Mount readOnly = Mount::readOnly(data() / "queue");
    ASSERT_TRUE(readOnly.ok()) << readOnly.error();
    ms->restoreDefault(MsRoute::sendMail);
    ASSERT_TRUE(eventually([&] { return delivered("read-only-queue-4d19") == 1; }, 60s)) << log();
    // Time for ten more passes.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(delivered("read-only-queue-4d19"), 1u) << log();
    EXPECT_EQ(logCount("Couldn't remove a sent scan from the queue: Read-only file system."), 1u) << log();
    EXPECT_FALSE(recordOf("read-only-queue-4d19").is_null());

    // The settings remember it: a restart doesn't send it again either.
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait(30s).exitCode, 0);
    start(FERROVANE_FAKEMS_BINARY, quickPasses);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(delivered("read-only-queue-4d19"), 1u) << log();
    EXPECT_EQ(logCount("Couldn't remove a sent scan from the queue: Read-only file system."), 1u) << log();

    // Writable again: a pass removes it.
    readOnly.undo();
    EXPECT_TRUE(eventually([&] { return filesIn("queue") == 0; }, 30s)) << log();
    EXPECT_EQ(delivered("read-only-queue-4d19"), 1u) << log();
}

TEST_F(StorageFaultsTest, AQueueFolderRemovedWhileRunningIsMadeAgain) {
    prepare();
    start();
    fs::remove_all(data() / "queue");
    EXPECT_EQ(scan(scanText("after-the-removal-2a7c")), queuedReply) << log();
    EXPECT_TRUE(eventually([&] { return delivered("after-the-removal-2a7c") == 1; }, 60s)) << log();
    EXPECT_TRUE(eventually([&] { return filesIn("queue") == 0; }, 30s));
}

TEST_F(StorageFaultsTest, GarbageSettingsBetweenTwoStartsKeepTheQueueAndTheFile) {
    prepare();
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try again later"));
    start();
    ASSERT_EQ(scan(scanText("kept-across-garbage-77d3")), queuedReply);
    ASSERT_TRUE(eventually([&] { return recordOf("kept-across-garbage-77d3").value("tries", 0) >= 1; }, 60s));
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait(30s).exitCode, 0);
    service.reset();

    const std::string good = readFile(data() / "config.json");
    const std::string garbage = "{\"port\": 25, \"account\": \x01\xff\xfe garbage";
    writeFile(data() / "config.json", garbage);
    start();
    EXPECT_NE(log().find("The settings file config.json couldn't be read"), std::string::npos) << log();
    EXPECT_EQ(readFile(data() / "config.json.bad"), garbage);
    // Signed out now: a new scan is refused for now with the reason; the waiting one stays.
    EXPECT_EQ(scan(scanText("while-signed-out")),
              "451 4.0.0 Ferrovane isn't signed in yet; open http://localhost:2526\r\n");
    EXPECT_EQ(records().size(), 1u);
    EXPECT_FALSE(recordOf("kept-across-garbage-77d3").is_null());

    // The settings mended (here: the good file put back) and Microsoft back: it goes out.
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait(30s).exitCode, 0);
    service.reset();
    writeFile(data() / "config.json", good);
    ms->restoreDefault(MsRoute::sendMail);
    start();
    EXPECT_TRUE(eventually([&] { return delivered("kept-across-garbage-77d3") == 1 && filesIn("queue") == 0; }, 60s))
        << log();
}

}  // namespace
}  // namespace ferrovane::testing
