// The session the SMTP engine drives, on its own: what it accepts, what it refuses, and
// what it leaves behind (queue, log, settings, the sender's wake-up).
#include <gtest/gtest.h>

#include <filesystem>

#include "common/process.h"
#include "relay/session.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"
#include "support/file_steps.h"
#include "support/files.h"

namespace ferrovane::relay {
namespace {

namespace fs = std::filesystem;
using testing::countOf;
using testing::readFile;

// A message handed out in small pieces, counting the reads.
class Message : public smtp::DataReader {
public:
    explicit Message(std::string text) : text_(std::move(text)) {}
    Result<size_t> read(char* buf, size_t n) override {
        reads++;
        size_t k = std::min({n, text_.size() - pos_, size_t{7}});
        std::copy_n(text_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }
    int reads = 0;

private:
    std::string text_;
    size_t pos_ = 0;
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        store::resetConfigForTest();
        store::loadConfig();
        store::updateConfig([](store::Config& c) { c.Account = "scans@example.com"; });
        senderWake().take();
    }
    std::string log() const { return readFile(data_.data() / "log.txt"); }
    size_t queued() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(data_.data() / "queue")) n += e.path().extension() == ".json";
        return n;
    }

    testing::DataFolder data_;
    session s{{192, 168, 1, 20}, nullptr};
};

TEST_F(SessionTest, MechanismsInOrder) {
    EXPECT_EQ(s.authMechanisms(), (std::vector<std::string>{"PLAIN", "LOGIN"}));
}

TEST(AnyLoginTest, StepsWithAndWithoutTheUserName) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> responses;
        std::vector<std::string> challenges;  // "" and done for the last
    };
    const Case cases[] = {
        {"no initial response", {std::nullopt, "scanner", "secret"}, {"Username:", "Password:", ""}},
        {"empty initial response", {"", "scanner", "secret"}, {"Username:", "Password:", ""}},
        {"user name with AUTH", {"scanner", "secret"}, {"Password:", ""}},
        {"empty user and password", {std::nullopt, "", ""}, {"Username:", "Password:", ""}},
    };
    for (const auto& c : cases) {
        anyLogin login;
        for (size_t i = 0; i < c.responses.size(); i++) {
            auto step = login.next(c.responses[i]);
            bool last = i + 1 == c.responses.size();
            EXPECT_TRUE(step.error.empty()) << c.name;
            EXPECT_EQ(step.done, last) << c.name << " step " << i;
            EXPECT_EQ(step.challenge, c.challenges[i]) << c.name << " step " << i;
        }
    }
}

TEST_F(SessionTest, AnyMechanismNameButLoginIsPlainAcceptingEverything) {
    for (const char* name : {"PLAIN", "CRAM-MD5", "XOAUTH2", ""}) {
        auto server = s.auth(name);
        ASSERT_TRUE(server) << name;
        auto step = (*server)->next(std::string("admin\0scanner\0wrong", 19));
        EXPECT_TRUE(step.done) << name;
        EXPECT_TRUE(step.error.empty()) << name;
        auto bad = s.auth(name);
        auto refused = (*bad)->next(std::string("scanner\0secret", 14));
        EXPECT_EQ(refused.error.text(), "sasl: invalid response") << name;
    }
}

TEST_F(SessionTest, RecipientGuardAtAHundred) {
    ASSERT_TRUE(s.mail("scanner@copier", {}));
    for (int i = 0; i < 100; i++) ASSERT_TRUE(s.rcpt("r" + std::to_string(i) + "@example.com", {})) << i;
    auto refused = s.rcpt("one-more@example.com", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 452);
    EXPECT_EQ(refused.error().text, "Too many recipients");
    EXPECT_FALSE(refused.error().enhanced);  // the engine adds 4.0.0
    s.reset();
    EXPECT_TRUE(s.rcpts().empty());
    EXPECT_EQ(s.from(), "");
    EXPECT_TRUE(s.rcpt("again@example.com", {}));
}

TEST_F(SessionTest, NotSignedInRefusesWithoutReading) {
    store::updateConfig([](store::Config& c) { c.Account.clear(); });
    s.rcpt("desk@example.com", {});
    Message m("Subject: scan\r\n\r\nbody\r\n");
    auto st = s.data(m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, 451);
    EXPECT_EQ(st.error().text, "Ferrovane isn't signed in yet; open http://localhost:2526");
    EXPECT_EQ(m.reads, 0);
    EXPECT_EQ(queued(), 0u);
    EXPECT_NE(log().find("Refused a scan from 192.168.1.20: not signed in to Microsoft 365 yet"), std::string::npos);
    EXPECT_FALSE(senderWake().take());
}

TEST_F(SessionTest, StoredScanIsLoggedRecordedAndWakesTheSender) {
    s.mail("scanner@copier", {});
    s.rcpt("a@example.com", {});
    s.rcpt("b@example.com", {});
    const std::string text = "Subject: scan\r\n\r\n" + std::string(3000, 'x') + "\r\n";
    Message m(text);
    EXPECT_TRUE(s.data(m));
    EXPECT_EQ(queued(), 1u);
    EXPECT_NE(log().find("Received a scan from 192.168.1.20 for a@example.com, b@example.com (2 KB)"), std::string::npos)
        << log();
    auto c = store::getConfig();
    EXPECT_EQ(c.LastCopier, "192.168.1.20");
    EXPECT_LT(Time::now().since(c.LastReceived), std::chrono::minutes(1));
    EXPECT_TRUE(senderWake().take());
}

TEST_F(SessionTest, SpoolFailureIsATemporaryRefusal) {
    // A file where the queue folder should be: nothing can be created in it.
    fs::remove_all(data_.data() / "queue");
    testing::writeFile(data_.data() / "queue", "not a folder");
    s.rcpt("desk@example.com", {});
    Message m("Subject: scan\r\n\r\nbody\r\n");
    auto st = s.data(m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, 451);
    EXPECT_EQ(st.error().text, "Couldn't save the message; try again");
    EXPECT_NE(log().find("Couldn't save a scan from 192.168.1.20: couldn't create "), std::string::npos) << log();
    EXPECT_TRUE(store::getConfig().LastCopier.empty());
    EXPECT_FALSE(senderWake().take());
}

TEST_F(SessionTest, FailedFolderSyncIsATemporaryRefusalWithNothingQueued) {
    smtp::Status st;
    {
        testing::FileSteps steps;
        steps.failFolderSync((data_.data() / "queue").string());
        s.rcpt("desk@example.com", {});
        Message m("Subject: scan\r\n\r\nbody\r\n");
        st = s.data(m);
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, 451);
    EXPECT_EQ(st.error().text, "Couldn't save the message; try again");
    EXPECT_TRUE(fs::is_empty(data_.data() / "queue"));
    EXPECT_NE(log().find("Couldn't save a scan from 192.168.1.20: couldn't sync "), std::string::npos) << log();
    EXPECT_FALSE(senderWake().take());
}

// The engine answers 250 once data() returns: by then the scan's record has its name and the
// queue folder has been synced after that.
TEST_F(SessionTest, TheScanIsOnDiskBeforeTheReply) {
    testing::FileSteps steps;
    s.rcpt("desk@example.com", {});
    Message m("Subject: scan\r\n\r\nbody\r\n");
    ASSERT_TRUE(s.data(m));
    steps.mark("replied");
    std::vector<std::string> lines = steps.lines();
    ASSERT_EQ(queued(), 1u);
    std::string name = fs::directory_iterator(data_.data() / "queue")->path().stem().string();
    int recorded = testing::indexOf(lines, "renamed " + name + ".json.tmp -> " + name + ".json");
    ASSERT_GE(recorded, 0) << ::testing::PrintToString(lines);
    int synced = testing::indexOf(lines, "synced folder queue", recorded);
    ASSERT_GE(synced, 0) << ::testing::PrintToString(lines);
    EXPECT_LT(synced, testing::indexOf(lines, "replied")) << ::testing::PrintToString(lines);
}

TEST_F(SessionTest, LargeMessageIsStoredWholeThroughTheBoundedBuffer) {
    s.rcpt("desk@example.com", {});
    std::string text = "Subject: big\r\n\r\n";
    for (int i = 0; text.size() < 700000; i++) text += std::to_string(i) + "\r\n";
    // Handed out 7 bytes at a time, the message passes the buffer several times over.
    Message m(text);
    ASSERT_TRUE(s.data(m));
    std::string stored;
    for (const auto& e : fs::directory_iterator(data_.data() / "queue")) {
        if (e.path().extension() == ".eml") stored = readFile(e.path());
    }
    EXPECT_EQ(stored.size(), text.size());
    EXPECT_TRUE(stored == text);
}

// A message that breaks off part way, the way the engine reports it.
class BrokenMessage : public smtp::DataReader {
public:
    BrokenMessage(std::string text, Error end) : text_(std::move(text)), end_(std::move(end)) {}
    Result<size_t> read(char* buf, size_t n) override {
        if (pos_ == text_.size()) return fail(end_);
        size_t k = std::min(n, text_.size() - pos_);
        std::copy_n(text_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string text_;
    size_t pos_ = 0;
    Error end_;
};

TEST_F(SessionTest, AMessageThatBreaksOffLeavesNothingAndSaysWhyWhenItStalled) {
    struct Case {
        const char* name;
        Error end;
        const char* logged;  // null: nothing is logged
    };
    const Case cases[] = {
        {"connection lost", Error("EOF", ErrorKind::closed), nullptr},
        {"over the size limit", Error("Maximum message size exceeded", ErrorKind::tooBig), nullptr},
        {"stalled",
         Error("nothing more of the message came for 120 seconds", ErrorKind::timeout),
         "Cut off a scan from 192.168.1.20: nothing more of the message came for 120 seconds. The copier's network link "
         "is too slow or keeps dropping; check its cable or Wi-Fi, then scan again."},
        {"too slow", Error("the message was still coming in after 30 minutes", ErrorKind::timeout),
         "Cut off a scan from 192.168.1.20: the message was still coming in after 30 minutes."},
    };
    s.rcpt("desk@example.com", {});
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        size_t before = countOf(log(), "Cut off a scan");
        BrokenMessage m(std::string(600000, 'x'), tc.end);
        auto st = s.data(m);
        ASSERT_FALSE(st);
        EXPECT_TRUE(fs::is_empty(data_.data() / "queue"));
        if (tc.logged) {
            EXPECT_NE(log().find(tc.logged), std::string::npos) << log();
        } else {
            EXPECT_EQ(countOf(log(), "Cut off a scan"), before) << log();
        }
    }
    EXPECT_EQ(log().find("Received a scan"), std::string::npos) << log();
    EXPECT_FALSE(senderWake().take());
}

}  // namespace
}  // namespace ferrovane::relay
