// The watching wrapper on its own: which bytes it repairs, which it never touches, and
// when it diagnoses.
#include <gtest/gtest.h>

#include "relay/diagnosis.h"
#include "relay/fake_conn.h"
#include "relay/local_network.h"
#include "relay/watched_conn.h"
#include "store/config.h"
#include "store/log.h"
#include "support/files.h"

namespace ferrovane::relay {
namespace {

using testing::FakeConn;

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

struct Recorded {
    std::string level;
    int id;
    std::string text;
};

class WatchedConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        store::resetConfigForTest();
        store::loadConfig();
        resetProblemsForTest();
        store::setEventSink([this](const std::string& level, int id, const std::string& text) {
            events.push_back({level, id, text});
        });
    }
    void TearDown() override { store::setEventSink({}); }

    // A watched connection over a fake; `fake` stays usable.
    std::unique_ptr<watchedConn> watch(bool tlsOn = false, std::vector<uint8_t> ip = {192, 168, 1, 20}) {
        auto f = std::make_unique<FakeConn>(ip);
        fake = f.get();
        return std::make_unique<watchedConn>(std::move(f), ip, tlsOn, [this] { released++; });
    }
    static std::string readOnce(watchedConn& w, size_t n = 4096) {
        std::string buf(n, '\0');
        auto r = w.read(buf.data(), n);
        EXPECT_TRUE(r);
        buf.resize(r ? *r : 0);
        return buf;
    }
    std::string log() const { return ferrovane::testing::readFile(data_.data() / "log.txt"); }

    ferrovane::testing::DataFolder data_;
    FakeConn* fake = nullptr;
    std::vector<Recorded> events;
    int released = 0;
};

TEST_F(WatchedConnTest, PeekedByteGoesWithTheRestOfItsLine) {
    auto w = watch();
    w->setPeeked("E");
    fake->reads = {"HLO\r\n", "EHLO\r\n"};
    EXPECT_EQ(readOnce(*w), "EHLO copier\r\n");
    EXPECT_EQ(readOnce(*w), "EHLO copier\r\n");
}

TEST_F(WatchedConnTest, PeekedByteAloneWhenNothingFollows) {
    auto w = watch();
    w->setPeeked("Q");
    EXPECT_EQ(readOnce(*w), "Q");
    EXPECT_EQ(readOnce(*w), "");  // then the end of input
}

TEST_F(WatchedConnTest, CommandsAreRepairedUntilMessageData) {
    auto w = watch();
    fake->reads = {"EHLO\r\nMAIL FROM:<copier> BODY=8BITMIME SIZE=12\r\nRCPT TO:<desk>\r\nDATA\r\nEHLO\r\n",
                   "MAIL FROM:<inside>\r\n"};
    EXPECT_EQ(readOnce(*w), "EHLO copier\r\nMAIL FROM:<> SIZE=12\r\nRCPT TO:<desk>\r\nDATA\r\nEHLO\r\n");
    EXPECT_TRUE(w->inMessage());
    // Replies to the pipelined commands, then the 354: message data passes untouched.
    for (const char* reply : {"250 2.0.0 Roger\r\n", "250 2.0.0 I'll make sure\r\n", "354 Go ahead\r\n"}) {
        w->write(std::string(reply));
    }
    EXPECT_TRUE(w->inMessage());
    EXPECT_EQ(readOnce(*w), "MAIL FROM:<inside>\r\n");
    // The reply after the message ends it: commands are repaired again.
    w->write(std::string("250 2.0.0 OK: queued\r\n"));
    EXPECT_FALSE(w->inMessage());
    fake->reads = {"mail from: copier\r\n"};
    EXPECT_EQ(readOnce(*w), "MAIL FROM:<>\r\n");
}

TEST_F(WatchedConnTest, RepairedBytesBeyondTheBufferComeNext) {
    auto w = watch();
    fake->reads = {"EHLO\r\nHE", "LO\r\n"};
    std::vector<std::string> parts;
    for (int i = 0; i < 10; i++) {
        std::string part = readOnce(*w, 8);
        if (part.empty()) break;
        parts.push_back(part);
    }
    // The repaired line is longer than the buffer: the rest comes next, as it is; the
    // second line arrived in pieces and is not a line of one read.
    EXPECT_EQ(parts, (std::vector<std::string>{"EHLO cop", "ier\r\nHE", "LO\r\n"}));
}

TEST_F(WatchedConnTest, ChunkedDataIsNeverRepaired) {
    auto w = watch();
    fake->reads = {"BDAT 6\r\nEHLO\r\n", "EHLO\r\nMAIL FROM:x\r\n"};
    EXPECT_EQ(readOnce(*w), "BDAT 6\r\nEHLO\r\n");
    w->write(std::string("250 2.0.0 Continue\r\n"));
    EXPECT_EQ(readOnce(*w), "EHLO\r\nMAIL FROM:x\r\n");
}

TEST_F(WatchedConnTest, AuthLineIsRepeatedInTheOldForm) {
    auto w = watch();
    EXPECT_EQ(*w->write(std::string("250-AUTH PLAIN LOGIN\r\n")), 22u);  // the length it was given
    EXPECT_EQ(fake->written, "250-AUTH PLAIN LOGIN\r\n250-AUTH=PLAIN LOGIN\r\n");
    fake->failWrites = true;
    EXPECT_FALSE(w->write(std::string("250-AUTH PLAIN LOGIN\r\n")));
}

TEST_F(WatchedConnTest, NothingIsTouchedOnEncryptedBytes) {
    {
        auto w = watch(true);
        w->setImplicit();
        fake->reads = {"EHLO\r\n"};
        EXPECT_EQ(readOnce(*w), "EHLO\r\n");
        w->write(std::string("250-AUTH PLAIN LOGIN\r\n"));
        EXPECT_EQ(fake->written, "250-AUTH PLAIN LOGIN\r\n");
    }
    {
        // After STARTTLS with TLS on, the bytes are the TLS records.
        auto w = watch(true);
        fake->reads = {"STARTTLS\r\n", "EHLO\r\n"};
        EXPECT_EQ(readOnce(*w), "STARTTLS\r\n");
        EXPECT_TRUE(w->startTLS());
        EXPECT_FALSE(w->plain());
        EXPECT_EQ(readOnce(*w), "EHLO\r\n");
    }
    {
        // With TLS off STARTTLS is refused: the text stays plain and is repaired.
        auto w = watch(false);
        fake->reads = {"starttls\r\n", "EHLO\r\n"};
        readOnce(*w);
        EXPECT_TRUE(w->startTLS());
        EXPECT_TRUE(w->plain());
        EXPECT_EQ(readOnce(*w), "EHLO copier\r\n");
    }
}

TEST_F(WatchedConnTest, StartTLSInsideAMessageIsNotARequest) {
    auto w = watch(true);
    w->setSentMail();
    fake->reads = {"Subject: STARTTLS\r\n"};
    readOnce(*w);
    EXPECT_FALSE(w->startTLS());
    EXPECT_TRUE(w->plain());
}

struct ExplainCase {
    const char* name;
    bool tlsOn, implicit;
    std::string input;  // what the copier sent
    bool sentMail;
    std::string kind;   // "" for no report
};

TEST_F(WatchedConnTest, DiagnosisAtTheFirstCloseOnly) {
    const ExplainCase cases[] = {
        {"plain visit", false, false, "EHLO x\r\nQUIT\r\n", false, problemLeft},
        {"STARTTLS while off", false, false, "EHLO x\r\nSTARTTLS\r\n", false, problemStartTLS},
        {"STARTTLS while on", true, false, "EHLO x\r\nSTARTTLS\r\n", false, problemTLSLeft},
        {"implicit TLS", true, true, "", false, problemTLSLeft},
        {"MAIL sent", false, false, "EHLO x\r\nSTARTTLS\r\n", true, ""},
    };
    uint8_t host = 1;
    for (const auto& c : cases) {
        std::vector<uint8_t> ip{10, 0, 0, host++};
        auto w = watch(c.tlsOn, ip);
        if (c.implicit) w->setImplicit();
        fake->reads = {c.input};
        if (!c.input.empty()) readOnce(*w);
        if (c.sentMail) w->setSentMail();
        size_t before = events.size();
        w->close();
        w->close();
        std::string expected = c.kind.empty() ? "" : problemText(c.kind, ipText(ip));
        if (expected.empty()) {
            EXPECT_EQ(log().find("10.0.0." + std::to_string(host - 1) + " "), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(countOf(log(), expected), 1u) << c.name;
        }
        bool event = !c.kind.empty() && c.kind != problemLeft;
        ASSERT_EQ(events.size(), before + (event ? 1 : 0)) << c.name;
        if (event) {
            EXPECT_EQ(events.back().level, "warn");
            EXPECT_EQ(events.back().id, 60);
            EXPECT_EQ(events.back().text, expected);
        }
        EXPECT_EQ(fake->closes, 2) << c.name;
    }
}

TEST_F(WatchedConnTest, DiscardSaysNothingAndFreesThePlaceOnce) {
    auto w = watch();
    w->discard();
    w->close();
    w.reset();
    EXPECT_EQ(log().find("The copier at"), std::string::npos);
    EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace ferrovane::relay
