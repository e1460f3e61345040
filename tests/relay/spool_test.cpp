#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/text.h"
#include "common/time.h"
#include "platform/files.h"
#include "relay/spool.h"
#include "spool_fixture.h"
#include "store/config.h"
#include "support/file_steps.h"
#include "support/files.h"

namespace ferrovane::relay {
namespace {

namespace fs = std::filesystem;
using testing::indexOf;
using testing::readFile;
constexpr int64_t nanosPerSecond = 1000000000;
using testing::writeFile;

TEST_F(SpoolTest, FoldersAreInTheDataFolder) {
    EXPECT_EQ(fs::path(queueDir()), queue());
    EXPECT_EQ(fs::path(failedDir()), failed());
}

TEST_F(SpoolTest, EnqueueWritesMessageAndRecord) {
    Time at = Time::fromUnix(1709630879, 120000000, 3600);  // 2024-03-05T10:27:59.12+01:00
    fixClock(at);
    // Built with its length, so the NUL byte and what follows it are part of the message.
    const char bytes[] = "Subject: scan\r\n\r\n\x00\xff binary\r\n.\r\n..dot\r\n";
    const std::string message(bytes, sizeof bytes - 1);
    ASSERT_EQ(message.find('\0'), 17u);
    ASSERT_NE(message.find("\xff binary\r\n.\r\n..dot\r\n"), std::string::npos);
    ASSERT_FALSE(enqueue(message, {"desk@example.com", "<boss>&co@example.com"}));

    auto names = namesIn(queue());
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    std::string eml = *names.begin();
    ASSERT_TRUE(endsWith(eml, ".eml"));
    std::string name = eml.substr(0, eml.size() - 4);
    EXPECT_TRUE(names.count(name + ".json"));
    // The time in nanoseconds, a hyphen and six digits of the sequence.
    ASSERT_EQ(name.size(), 26u) << name;
    EXPECT_EQ(name.substr(0, 20), "1709630879120000000-");
    EXPECT_EQ(name.find_first_not_of("0123456789", 20), std::string::npos) << name;

    EXPECT_EQ(readFile(queue() / eml), message);
    EXPECT_EQ(readFile(queue() / (name + ".json")),
              R"({"rcpts":["desk@example.com","\u003cboss\u003e\u0026co@example.com"],)"
              R"("received":"2024-03-05T10:27:59.12+01:00","tries":0})");
}

TEST_F(SpoolTest, ManyAtOnceGetDistinctCompletePairs) {
    constexpr int perThread = 1000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; i++) {
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                if (enqueue("message " + id + "\r\n", {id + "@example.com"})) failures++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);

    std::set<std::string> ids;
    int jsons = 0, emls = 0;
    for (const auto& n : namesIn(queue())) {
        if (!endsWith(n, ".json")) {
            EXPECT_TRUE(endsWith(n, ".eml")) << n;
            emls++;
            continue;
        }
        jsons++;
        std::string name = n.substr(0, n.size() - 5);
        auto record = readQueued((queue() / n).string());
        ASSERT_TRUE(record) << record.error().text();
        ASSERT_EQ(record->Rcpts.size(), 1u);
        std::string id = record->Rcpts[0].substr(0, record->Rcpts[0].find('@'));
        // The record belongs to the message beside it.
        EXPECT_EQ(readFile(queue() / (name + ".eml")), "message " + id + "\r\n");
        ids.insert(id);
    }
    EXPECT_EQ(jsons, 2 * perThread);
    EXPECT_EQ(emls, 2 * perThread);
    EXPECT_EQ(ids.size(), size_t(2 * perThread));
}

TEST_F(SpoolTest, NameClashPicksANewNameAndOverwritesNothing) {
    Time at = Time::fromUnix(1709630879, 5);
    fixClock(at);  // every name now has the same time part
    ASSERT_FALSE(enqueue("first", {"a@example.com"}));
    std::string first = *namesIn(queue()).begin();
    std::string stem = first.substr(0, first.find('-') + 1);
    int seq = std::stoi(first.substr(first.find('-') + 1));

    // The next two names are taken already.
    auto taken = [&](int k) { return stem + format("%06d", (seq + k) % 1000000); };
    writeFile(queue() / (taken(1) + ".eml"), "keep 1");
    writeFile(queue() / (taken(2) + ".eml"), "keep 2");

    ASSERT_FALSE(enqueue("second", {"b@example.com"}));
    EXPECT_EQ(readFile(queue() / (taken(1) + ".eml")), "keep 1");
    EXPECT_EQ(readFile(queue() / (taken(2) + ".eml")), "keep 2");
    EXPECT_FALSE(fs::exists(queue() / (taken(1) + ".json")));
    EXPECT_FALSE(fs::exists(queue() / (taken(2) + ".json")));
    EXPECT_EQ(readFile(queue() / (taken(3) + ".eml")), "second");
    EXPECT_TRUE(fs::exists(queue() / (taken(3) + ".json")));
}

TEST_F(SpoolTest, UnwritableQueueGivesErrorAndNoFiles) {
    fs::remove(queue());
    writeFile(queue(), "not a folder");
    Error e = enqueue("scan", {"a@example.com"});
    EXPECT_TRUE(e);
    EXPECT_EQ(e.kind(), ErrorKind::system);
    EXPECT_EQ(readFile(queue()), "not a folder");

    // A folder removed while running is made again and takes the scan.
    fs::remove(queue());
    EXPECT_FALSE(enqueue("scan", {"a@example.com"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(queue()), fs::directory_iterator()), 2);
}

// The disk has room for `bytes` more bytes of this process's writes, then fails with ENOSPC.
// (The kernel's own file size limit: spool_linux_test.cpp.)
class FullDisk {
public:
    explicit FullDisk(int64_t bytes) { platform::setDiskSpaceForTest(bytes); }
    ~FullDisk() { platform::setDiskSpaceForTest(-1); }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
};

TEST_F(SpoolTest, PartialMessageWriteLeavesNothing) {
    Error e;
    {
        FullDisk disk(10);
        e = enqueue(std::string(100, 'x'), {"a@example.com"});
    }
    EXPECT_TRUE(e);
    EXPECT_EQ(e.code(), ENOSPC) << e.text();
    EXPECT_THAT(namesIn(queue()), ::testing::IsEmpty());
}

TEST_F(SpoolTest, FailedRecordWriteNeverLeavesAPartialRecord) {
    Error e;
    {
        FullDisk disk(20);  // the message fits, its record does not
        e = enqueue("short", {"a-rather-long-recipient-address@example.com"});
    }
    EXPECT_TRUE(e);
    // The message stays behind, but nothing makes it look queued.
    for (const auto& n : namesIn(queue())) EXPECT_TRUE(endsWith(n, ".eml")) << n;
    EXPECT_EQ(queueInfo().Count, 0);
}

TEST_F(SpoolTest, WriterKeepsTheMessageOutOfSightUntilCommitted) {
    auto writer = SpoolWriter::create();
    ASSERT_TRUE(writer) << writer.error().text();
    ASSERT_FALSE((*writer)->write("Subject: scan\r\n\r\n"));
    ASSERT_FALSE((*writer)->write(std::string(300000, 'x')));
    // Coming in: one partial file, which neither the queue nor the sender takes for a scan.
    auto names = namesIn(queue());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(endsWith(*names.begin(), ".eml.part")) << *names.begin();
    EXPECT_EQ(queueInfo().Count, 0);

    ASSERT_FALSE((*writer)->commit({"desk@example.com"}));
    EXPECT_EQ((*writer)->size(), 300017);
    writer->reset();  // nothing left for the destructor to remove
    names = namesIn(queue());
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    std::string eml = *names.begin();
    std::string name = eml.substr(0, eml.size() - 4);
    EXPECT_EQ(readFile(queue() / eml), "Subject: scan\r\n\r\n" + std::string(300000, 'x'));
    EXPECT_EQ(readQueued((queue() / (name + ".json")).string())->Rcpts, std::vector<std::string>{"desk@example.com"});
    EXPECT_EQ(queueInfo().Count, 1);
}

TEST_F(SpoolTest, AMessageThatDoesNotArriveWholeLeavesNothing) {
    // The copier went away: the writer is dropped before commit.
    {
        auto writer = SpoolWriter::create();
        ASSERT_TRUE(writer);
        ASSERT_FALSE((*writer)->write("half a scan"));
    }
    EXPECT_THAT(namesIn(queue()), ::testing::IsEmpty());

    // The disk filled up part way: the write fails, and so does every later step.
    auto writer = SpoolWriter::create();
    ASSERT_TRUE(writer);
    Error e;
    {
        FullDisk disk(10);
        e = (*writer)->write(std::string(100, 'x'));
    }
    EXPECT_EQ(e.code(), ENOSPC) << e.text();
    EXPECT_THAT(namesIn(queue()), ::testing::IsEmpty());
    EXPECT_TRUE((*writer)->write("more"));
    EXPECT_TRUE((*writer)->commit({"a@example.com"}));
    EXPECT_THAT(namesIn(queue()), ::testing::IsEmpty());
}

TEST_F(SpoolTest, FailedFolderSyncTakesTheScanBackOut) {
    // Told 451, the copier sends the scan again: a copy left queued would go out twice.
    Error e;
    {
        testing::FileSteps steps;
        steps.failFolderSync(queue().string());
        e = enqueue("scan", {"a@example.com"});
        EXPECT_EQ(indexOf(steps.lines(), "synced folder queue"), static_cast<int>(steps.lines().size()) - 1)
            << ::testing::PrintToString(steps.lines());
    }
    EXPECT_EQ(e.code(), EIO) << e.text();
    EXPECT_THAT(namesIn(queue()), ::testing::IsEmpty());
    EXPECT_EQ(queueInfo().Count, 0);

    // The next attempt goes through as usual.
    EXPECT_FALSE(enqueue("scan", {"a@example.com"}));
    EXPECT_EQ(queueInfo().Count, 1);
}

// The copier is told 250 when commit returns: by then the message, its record, both names and
// the folder's entries are on disk, each step synced before the next one starts.
TEST_F(SpoolTest, EveryStepOfACommitIsOnDiskBeforeItReturns) {
    testing::FileSteps steps;
    auto writer = SpoolWriter::create();
    ASSERT_TRUE(writer) << writer.error().text();
    ASSERT_FALSE((*writer)->write("Subject: scan\r\n\r\n"));
    ASSERT_FALSE((*writer)->commit({"desk@example.com"}));
    steps.mark("answered");
    const std::string name = (*writer)->name();
    EXPECT_THAT(steps.lines(), ::testing::ElementsAre("synced " + name + ".eml.part", "synced " + name + ".json.tmp",
                                                      "renamed " + name + ".eml.part -> " + name + ".eml",
                                                      "renamed " + name + ".json.tmp -> " + name + ".json",
                                                      "synced folder queue", "answered"));
}

// Sessions committing at once share the renames and the folder sync of whichever of them
// commits: each is answered only after a sync of the folder that followed its own record's
// rename, however the scans were batched.
TEST_F(SpoolTest, ScansCommittedTogetherAreAnsweredOnlyAfterTheirFolderSync) {
    constexpr int sessions = 8;
    constexpr int scansEach = 25;
    testing::FileSteps steps;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < sessions; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < scansEach; i++) {
                auto writer = SpoolWriter::create();
                if (!writer || (*writer)->write(format("scan %d-%d\r\n", t, i)) ||
                    (*writer)->commit({format("s%d@example.com", t)})) {
                    failures++;
                    continue;
                }
                steps.mark("answered " + (*writer)->name());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);

    const std::vector<std::string> lines = steps.lines();
    int answered = 0;
    for (const std::string& line : lines) {
        if (!startsWith(line, "answered ")) continue;
        answered++;
        const std::string name = line.substr(std::string_view("answered ").size());
        SCOPED_TRACE(name);
        int message = indexOf(lines, "synced " + name + ".eml.part");
        int record = indexOf(lines, "synced " + name + ".json.tmp");
        int named = indexOf(lines, "renamed " + name + ".eml.part -> " + name + ".eml");
        int queued = indexOf(lines, "renamed " + name + ".json.tmp -> " + name + ".json");
        int synced = indexOf(lines, "synced folder queue", queued);
        ASSERT_TRUE(message >= 0 && record >= 0 && named >= 0 && queued >= 0);
        EXPECT_LT(message, named);
        EXPECT_LT(record, queued);
        EXPECT_LT(named, queued);
        ASSERT_GE(synced, 0);
        EXPECT_LT(synced, indexOf(lines, line));
    }
    EXPECT_EQ(answered, sessions * scansEach);
    EXPECT_EQ(queueInfo().Count, sessions * scansEach);
}

TEST_F(SpoolTest, LeftoversOfACrashAreCleanedAtStart) {
    store::resetConfigForTest();
    store::loadConfig();
    const std::string kept = "1700000000000000001-000001";
    const std::string cut = "1700000000000000002-000002";
    const std::string renameLost = "1700000000000000003-000003";
    const std::string recordCut = "1700000000000000004-000004";
    ASSERT_FALSE(writeQueued((queue() / (kept + ".json")).string(), queued{{"a@x"}, Time::fromUnix(1), 0, ""}));
    writeFile(queue() / (kept + ".eml"), "a queued scan");
    writeFile(queue() / (cut + ".eml.part"), "a scan still coming in");
    // Complete and recorded, but the crash came before its rename reached the disk.
    writeFile(queue() / (renameLost + ".eml.part"), "a whole scan");
    ASSERT_FALSE(writeQueued((queue() / (renameLost + ".json")).string(), queued{{"b@x"}, Time::fromUnix(2), 0, ""}));
    writeFile(queue() / (recordCut + ".json.tmp"), "{\"rcpts\":[");

    removePartials();
    EXPECT_EQ(namesIn(queue()), (std::set<std::string>{kept + ".eml", kept + ".json", renameLost + ".eml",
                                                        renameLost + ".json"}));
    EXPECT_EQ(readFile(queue() / (renameLost + ".eml")), "a whole scan");
    std::string log = readFile(data_.data() / "log.txt");
    EXPECT_NE(log.find("Removed " + cut + ".eml.part from the queue: it was still coming in from the copier when "
                       "Ferrovane stopped"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Restored " + renameLost + ".eml in the queue"), std::string::npos) << log;
    EXPECT_NE(log.find("Removed " + recordCut + ".json.tmp from the queue"), std::string::npos) << log;
}

TEST_F(SpoolTest, QueueInfoReportsTheOldestByName) {
    QueueInfo empty = queueInfo();
    EXPECT_EQ(empty.Count, 0);
    EXPECT_TRUE(empty.Received.isZero());
    EXPECT_EQ(empty.LastErr, "");

    queued a{{"a@x"}, Time::fromUnix(1700000300), 0, ""};
    queued b{{"b@x"}, Time::fromUnix(1700000100), 2, "Graph said no"};
    queued c{{"c@x"}, Time::fromUnix(1700000200), 1, "timeout"};
    ASSERT_FALSE(writeQueued((queue() / "1700000000000000003-000003.json").string(), a));
    ASSERT_FALSE(writeQueued((queue() / "1700000000000000001-000001.json").string(), b));
    ASSERT_FALSE(writeQueued((queue() / "1700000000000000002-000002.json").string(), c));
    writeFile(queue() / "1700000000000000000-000000.eml", "orphan message: not counted");
    writeFile(queue() / "1600000000000000000-000000.json.tmp", "half a record: not counted");

    QueueInfo info = queueInfo();
    EXPECT_EQ(info.Count, 3);
    EXPECT_EQ(info.Received, b.Received);
    EXPECT_EQ(info.LastErr, "Graph said no");

    // An unreadable oldest record is counted; its time is the one in its name, so a queue
    // stuck behind it still shows how long it has waited.
    writeFile(queue() / "1700000000000000000-000000.json", "{not json");
    info = queueInfo();
    EXPECT_EQ(info.Count, 4);
    EXPECT_EQ(info.Received, Time::fromUnix(1700000000));
    EXPECT_EQ(info.LastErr, "");

    // So is a record without a time, and one of a name the spool did not make gives none.
    writeFile(queue() / "1700000000000000000-000000.json", R"({"rcpts":["a@x"],"tries":1})");
    EXPECT_EQ(queueInfo().Received, Time::fromUnix(1700000000));
    writeFile(queue() / "0-by-hand.json", R"({"rcpts":["a@x"]})");
    info = queueInfo();
    EXPECT_EQ(info.Count, 5);
    EXPECT_TRUE(info.Received.isZero());

    fs::remove_all(queue());
    EXPECT_EQ(queueInfo().Count, 0);
}

// The figures of a long queue are kept between asks while its folder stays the same; every
// scan that comes in or goes changes the folder's time, and one that comes in so soon after
// the last change that the time does not move is still counted.
TEST_F(SpoolTest, QueueInfoFollowsEveryChangeOfTheFolder) {
    auto setFolderTime = [&](int64_t nanos) { ASSERT_TRUE(testing::setChangeTime(queue(), nanos)); };
    auto add = [&](const std::string& name, int64_t tries) {
        ASSERT_FALSE(writeQueued((queue() / (name + ".json")).string(), queued{{"a@x"}, Time::fromUnix(1700000000), tries, ""}));
    };
    add("1700000000000000002-000002", 0);
    setFolderTime(1700000000 * nanosPerSecond);  // long ago: the listing is kept
    EXPECT_EQ(queueInfo().Count, 1);

    add("1700000000000000001-000001", 3);
    QueueInfo info = queueInfo();
    EXPECT_EQ(info.Count, 2);
    EXPECT_EQ(info.Received, Time::fromUnix(1700000000));

    // The oldest record changes in place, which leaves the folder's time alone.
    writeFile(queue() / "1700000000000000001-000001.json",
              encodeQueued(queued{{"a@x"}, Time::fromUnix(1700000000), 4, "Graph said no"}));
    EXPECT_EQ(queueInfo().LastErr, "Graph said no");

    // A scan in the same step of the file system's clock as the change before it.
    int64_t now = platform::fileSystemNow();
    setFolderTime(now);
    EXPECT_EQ(queueInfo().Count, 2);
    add("1700000000000000003-000003", 0);
    setFolderTime(now);
    EXPECT_EQ(queueInfo().Count, 3);

    // Where the clock moves in whole seconds, the last change may show a time more than a
    // second before the listing, and a scan in that same second leaves it unchanged. Taken in
    // the first half of a second, that time is under 1.5 s before the listings below begin,
    // however slowly they come (under Wine, a listing takes tens of milliseconds).
    while (platform::fileSystemNow() % nanosPerSecond >= nanosPerSecond / 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    now = platform::fileSystemNow();
    const int64_t secondStep = (now / nanosPerSecond - 1) * nanosPerSecond;
    setFolderTime(secondStep);
    EXPECT_EQ(queueInfo().Count, 3);
    add("1700000000000000004-000004", 0);
    setFolderTime(secondStep);
    EXPECT_EQ(queueInfo().Count, 4);

    fs::remove(queue() / "1700000000000000001-000001.json");
    EXPECT_EQ(queueInfo().Count, 3);

    // A scan that arrives while the folder is being listed is missing from that listing, which
    // therefore isn't kept: the next look counts it.
    setFolderTime(1700000100 * nanosPerSecond);
    setAfterListingForTest([&] {
        setAfterListingForTest({});
        add("1700000000000000005-000005", 0);
        setFolderTime(1700000200 * nanosPerSecond);
    });
    EXPECT_EQ(queueInfo().Count, 3) << "listed before it came";
    EXPECT_EQ(queueInfo().Count, 4);
}

TEST_F(SpoolTest, FailedCountCountsMessages) {
    EXPECT_EQ(failedCount(), 0);  // no failed folder yet
    fs::create_directories(failed());
    EXPECT_EQ(failedCount(), 0);
    for (const char* n : {"1-000001.eml", "1-000001.json", "1-000001.txt", "2-000002.eml", "3-000003.json"})
        writeFile(failed() / n, "x");
    EXPECT_EQ(failedCount(), 2);
}

TEST(QueuedRecordTest, EncodesAndDecodes) {
    queued r{{"a@example.com", "b@example.com"}, Time::fromUnix(1709630879, 123456789, -5 * 3600), 3,
             "Graph said <no> & gave up"};
    std::string text = encodeQueued(r);
    EXPECT_EQ(text,
              R"({"rcpts":["a@example.com","b@example.com"],"received":"2024-03-05T04:27:59.123456789-05:00",)"
              R"("tries":3,"last_error":"Graph said \u003cno\u003e \u0026 gave up"})");
    auto back = decodeQueued(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Rcpts, r.Rcpts);
    EXPECT_EQ(back->Received, r.Received);
    EXPECT_EQ(back->Received.offset(), r.Received.offset());
    EXPECT_EQ(back->Tries, 3);
    EXPECT_EQ(back->LastErr, r.LastErr);

    EXPECT_EQ(encodeQueued(queued{{}, Time::fromUnix(0), 0, ""}), R"({"rcpts":[],"received":"1970-01-01T00:00:00Z","tries":0})");
}

TEST(QueuedRecordTest, ReadersAreLenient) {
    auto r = decodeQueued(R"({"tries":"7","extra":{"x":1},"rcpts":["a",5,"b"],"received":12})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Rcpts, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(r->Received.isZero());
    EXPECT_EQ(r->Tries, 0);
    EXPECT_EQ(r->LastErr, "");

    EXPECT_TRUE(decodeQueued("{}"));
    EXPECT_FALSE(decodeQueued("[1,2]"));
    EXPECT_FALSE(decodeQueued(""));
    EXPECT_FALSE(readQueued("/nonexistent/x.json"));
}

// A record rewritten by the sender (a failed try counted, a scan given up on or put back) is on
// disk, name and all, when writeQueued returns: its folder is synced after the rename.
TEST_F(SpoolTest, WriteQueuedSyncsTheRecordsFolderAfterItsRename) {
    fs::create_directories(failed());
    for (const fs::path& dir : {queue(), failed()}) {
        SCOPED_TRACE(dir.string());
        testing::FileSteps steps;
        ASSERT_FALSE(writeQueued((dir / "9-000009.json").string(), queued{{"a@x"}, Time::fromUnix(1), 1, "e"}));
        steps.mark("returned");
        EXPECT_THAT(steps.lines(),
                    ::testing::ElementsAre("synced 9-000009.json.tmp", "renamed 9-000009.json.tmp -> 9-000009.json",
                                           "synced folder " + dir.filename().string(), "returned"));
    }
}

TEST_F(SpoolTest, WriteQueuedReplacesWhole) {
    std::string path = (queue() / "9-000009.json").string();
    writeFile(path, std::string(5000, ' ') + "{}");  // a longer old content must not linger
    queued r{{"a@x"}, Time::fromUnix(1), 1, "e"};
    ASSERT_FALSE(writeQueued(path, r));
    EXPECT_EQ(readFile(path), encodeQueued(r));
    EXPECT_EQ(namesIn(queue()), (std::set<std::string>{"9-000009.json"}));
}

TEST(SizeTest, ShortTextForPeople) {
    struct Case {
        int64_t n;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 KB"},          {1023, "0 KB"},         {1024, "1 KB"},           {1048575, "1023 KB"},
        {1048576, "1.0 MB"},  {1101004, "1.0 MB"},    {1101005, "1.1 MB"},    {2900000, "2.8 MB"},      {3000000, "2.9 MB"},
        {104857600, "100.0 MB"}, {157286400, "150.0 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(size(c.n), c.text);
    }
}

TEST(TestMessageTest, HeadersThenBody) {
    setClock([] { return Time::fromUnix(1709630879, 999000000, 3600); });  // Tue 2024-03-05 10:27:59 +0100
    std::string msg = testMessage("desk@example.com");
    setClock(nullptr);
    EXPECT_EQ(msg,
              "From: Ferrovane <ferrovane@ferrovane.invalid>\r\n"
              "To: desk@example.com\r\n"
              "Subject: Ferrovane test\r\n"
              "Date: Tue, 05 Mar 2024 10:27:59 +0100\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "\r\n"
              "This is a test from Ferrovane. If you can read it, scans from your copier will arrive the same way.\r\n");
}

}  // namespace
}  // namespace ferrovane::relay
