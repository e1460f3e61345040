// The sender on Linux: a queue on a read-only mount, a crash from the file size limit, and
// the failed folder's mode.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "graph/call.h"
#include "sender_fixture.h"
#include "support/files.h"
#include "support/mounts.h"

namespace ferrovane::relay {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

TEST_F(SenderTest, TheFailedFolderIsOwnerOnly) {
    queueScan("1700000000000000001-000001", {"a@example.com"}, now, 4);
    script({graph::graphError(403, "Access is denied")});

    drain();

    ASSERT_TRUE(fs::exists(failed() / "1700000000000000001-000001.eml"));
    EXPECT_EQ(fileMode(failed()), 0700);
}

// Sent, but the queue folder turned read-only (a file system remounted after an I/O error):
// the scan is not sent again, not while the program runs and not after a restart, it no
// longer counts as waiting, and the log says once what to do. Once the folder is writable
// again, the next pass removes it.
TEST_F(SenderTest, AScanThatWentOutButCannotBeRemovedIsNotSentAgain) {
    ASSERT_EQ(testing::enterPrivateMounts(), "");
    const std::string name = "1700000000000000001-000001";
    queueScan(name, {"a@example.com"}, now);
    {
        testing::Mount readOnly = testing::Mount::readOnly(queue());
        ASSERT_TRUE(readOnly.ok()) << readOnly.error();

        drain();
        drain();
        EXPECT_EQ(callCount(), 1u);
        EXPECT_TRUE(fs::exists(queue() / (name + ".json")));
        EXPECT_EQ(store::getConfig().SentNotRemoved, std::vector<std::string>{name});
        EXPECT_EQ(queueInfo().Count, 0) << "it waits for nothing";

        // A restart: the settings as saved, and a sender that knows nothing yet.
        store::resetConfigForTest();
        store::loadConfig();
        forgetQueueForTest();
        drain();
        EXPECT_EQ(callCount(), 1u) << "sent again after a restart";

        const std::string path = (queue() / name).string();
        EXPECT_EQ(logLines(), std::vector<std::string>(
                                  {"Sent a scan to a@example.com",
                                   "Couldn't remove a sent scan from the queue: Read-only file system. Ferrovane won't "
                                   "send it again and will remove it once it can; make sure Ferrovane can write to " +
                                       queue().string() + " (or delete " + path + ".json and " + path +
                                       ".eml by hand)."}));
    }
    // Writable again: the next pass removes it, and new scans go out and are removed.
    queueScan("1700000000000000002-000002", {"b@example.com"}, now);
    drain();
    ASSERT_EQ(callCount(), 2u);
    EXPECT_EQ(calls[1].rcpts, std::vector<std::string>{"b@example.com"});
    EXPECT_EQ(filesIn(queue()), std::vector<std::string>{});
    EXPECT_EQ(store::getConfig().SentNotRemoved, std::vector<std::string>{});
}

// Putting a scan back dies at the worst moment (writing its queue record: the file size
// limit kills the process there): the scan must still be visible in one of the folders.
TEST_F(SenderTest, ACrashWhilePuttingAScanBackLeavesItVisible) {
    const std::string name = "1700000000000000001-000001";
    fs::create_directories(failed());
    writeFile(failed() / (name + ".eml"), "message");
    writeFile(failed() / (name + ".json"), encodeQueued(queued{{"x@example.com"}, now, 2, "denied"}));
    writeFile(failed() / (name + ".txt"), "Recipients: x@example.com\r\n");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit tiny{10, 10};  // smaller than any record: its write raises SIGXFSZ
        setrlimit(RLIMIT_FSIZE, &tiny);
        retryFailed();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the record write did not die";

    bool inFailed = fs::exists(failed() / (name + ".eml")) && fs::exists(failed() / (name + ".json"));
    bool inQueue = fs::exists(queue() / (name + ".eml")) && fs::exists(queue() / (name + ".json"));
    EXPECT_TRUE(inFailed || inQueue) << "failed: " << ::testing::PrintToString(filesIn(failed()))
                                     << " queue: " << ::testing::PrintToString(filesIn(queue()));
    EXPECT_EQ(failedCount(), 1);

    // A later retry still puts it back.
    removeLeftovers();
    auto [count, err] = retryFailed();
    EXPECT_EQ(count, 1) << err.text();
    EXPECT_EQ(readFile(queue() / (name + ".eml")), "message");
}

}  // namespace
}  // namespace ferrovane::relay
