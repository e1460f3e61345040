#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/text.h"
#include "common/time.h"
#include "relay/spool.h"
#include "support/files.h"

namespace ferrovane::relay {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(queue());
        fs::permissions(queue(), fs::perms::owner_all);
    }
    void TearDown() override { setClock(nullptr); }

    fs::path queue() const { return data_.data() / "queue"; }
    fs::path failed() const { return data_.data() / "failed"; }
    void fixClock(const Time& t) {
        setClock([t] { return t; });
    }

    DataFolder data_;
};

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
    EXPECT_EQ(fileMode(queue() / eml), 0600);
    EXPECT_EQ(fileMode(queue() / (name + ".json")), 0600);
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

    // A folder removed while running is made again, private, and takes the scan.
    fs::remove(queue());
    EXPECT_FALSE(enqueue("scan", {"a@example.com"}));
    EXPECT_EQ(fileMode(queue()), 0700);
    EXPECT_EQ(std::distance(fs::directory_iterator(queue()), fs::directory_iterator()), 2);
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

TEST_F(SpoolTest, PartialMessageWriteLeavesNothing) {
    Error e;
    {
        FileSizeLimit limit(10);
        e = enqueue(std::string(100, 'x'), {"a@example.com"});
    }
    EXPECT_TRUE(e);
    EXPECT_EQ(e.code(), EFBIG) << e.text();
    EXPECT_THAT(namesIn(queue()), ::testing::IsEmpty());
}

TEST_F(SpoolTest, FailedRecordWriteNeverLeavesAPartialRecord) {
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

    // An unreadable oldest record is counted but gives no time or error.
    writeFile(queue() / "1700000000000000000-000000.json", "{not json");
    info = queueInfo();
    EXPECT_EQ(info.Count, 4);
    EXPECT_TRUE(info.Received.isZero());
    EXPECT_EQ(info.LastErr, "");

    fs::remove_all(queue());
    EXPECT_EQ(queueInfo().Count, 0);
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

TEST_F(SpoolTest, WriteQueuedReplacesWhole) {
    std::string path = (queue() / "9-000009.json").string();
    writeFile(path, std::string(5000, ' ') + "{}");  // a longer old content must not linger
    queued r{{"a@x"}, Time::fromUnix(1), 1, "e"};
    ASSERT_FALSE(writeQueued(path, r));
    EXPECT_EQ(readFile(path), encodeQueued(r));
    EXPECT_EQ(fileMode(path), 0600);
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
