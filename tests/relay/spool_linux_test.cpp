// The spool on Linux: its files and folders are owner-only, and a write the kernel's file size
// limit cuts short (a full disk, as far as write() can tell) leaves nothing half-made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "common/text.h"
#include "platform/files.h"
#include "relay/spool.h"
#include "spool_fixture.h"
#include "support/files.h"

namespace ferrovane::relay {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;

TEST_F(SpoolTest, FilesAndFoldersAreOwnerOnly) {
    ASSERT_FALSE(enqueue("scan", {"a@example.com"}));
    for (const auto& name : namesIn(queue())) EXPECT_EQ(fileMode(queue() / name), 0600) << name;

    // A queue folder removed while running is made again, private.
    fs::remove_all(queue());
    ASSERT_FALSE(enqueue("scan", {"a@example.com"}));
    EXPECT_EQ(fileMode(queue()), 0700);

    fs::remove_all(queue());
    auto writer = SpoolWriter::create();
    ASSERT_TRUE(writer) << writer.error().text();
    ASSERT_FALSE((*writer)->write("Subject: scan\r\n\r\n"));
    auto coming = namesIn(queue());
    ASSERT_EQ(coming.size(), 1u);
    EXPECT_EQ(fileMode(queue() / *coming.begin()), 0600) << *coming.begin();
    ASSERT_FALSE((*writer)->commit({"desk@example.com"}));
    writer->reset();
    for (const auto& name : namesIn(queue())) EXPECT_EQ(fileMode(queue() / name), 0600) << name;

    const fs::path record = queue() / "9-000009.json";
    testing::writeFile(record, "{}");
    fs::permissions(record, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    ASSERT_FALSE(writeQueued(record.string(), queued{{"a@x"}, Time::fromUnix(1), 1, "e"}));
    EXPECT_EQ(fileMode(record), 0600);
}

// A scan's file is made without a name and then linked to its name: that never follows or
// replaces what has the name already, a dangling link included, and the file is owner-only
// whatever the umask took away.
TEST_F(SpoolTest, ANewSpoolFileTakesNoTakenNameAndIsOwnerOnly) {
    const fs::path elsewhere = data_.root() / "elsewhere";
    const fs::path link = queue() / "1700000000000000001-000001.eml.part";
    fs::create_symlink(elsewhere, link);
    auto taken = platform::NewFile::create(link.string());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code(), EEXIST) << taken.error().text();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(elsewhere));

    const fs::path path = queue() / "1700000000000000002-000002.eml.part";
    mode_t before = ::umask(0277);
    auto file = platform::NewFile::create(path.string());
    ::umask(before);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(fileMode(path), 0600);
    ASSERT_FALSE(file->write("Subject: scan\r\n\r\n"));
    ASSERT_FALSE(file->finish());
    EXPECT_EQ(testing::readFile(path), "Subject: scan\r\n\r\n");
}

// Limits the size of files this process writes (a full disk, as far as write() can tell).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(SpoolTest, PartialMessageWriteAtTheFileSizeLimitLeavesNothing) {
    Error e;
    {
        FileSizeLimit limit(10);
        e = enqueue(std::string(100, 'x'), {"a@example.com"});
    }
    EXPECT_TRUE(e);
    EXPECT_EQ(e.code(), EFBIG) << e.text();
    EXPECT_THAT(namesIn(queue()), ::testing::IsEmpty());
}

TEST_F(SpoolTest, FailedRecordWriteAtTheFileSizeLimitNeverLeavesAPartialRecord) {
    Error e;
    {
        FileSizeLimit limit(20);  // the message fits, its record does not
        e = enqueue("short", {"a-rather-long-recipient-address@example.com"});
    }
    EXPECT_TRUE(e);
    // The message stays behind, but nothing makes it look queued.
    for (const auto& n : namesIn(queue())) EXPECT_TRUE(endsWith(n, ".eml")) << n;
    EXPECT_EQ(queueInfo().Count, 0);
}

TEST_F(SpoolTest, AMessageCutByTheFileSizeLimitLeavesNothing) {
    // The disk filled up part way: the write fails, and so does every later step.
    auto writer = SpoolWriter::create();
    ASSERT_TRUE(writer);
    Error e;
    {
        FileSizeLimit limit(10);
        e = (*writer)->write(std::string(100, 'x'));
    }
    EXPECT_EQ(e.code(), EFBIG) << e.text();
    EXPECT_THAT(namesIn(queue()), ::testing::IsEmpty());
    EXPECT_TRUE((*writer)->write("more"));
    EXPECT_TRUE((*writer)->commit({"a@example.com"}));
    EXPECT_THAT(namesIn(queue()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ferrovane::relay
