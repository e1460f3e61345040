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

// Drives a watchedConn laid over a fake connection and compares what goes in on one side with what
// comes out on the other. watch() builds the pair, and the tests feed it by three routes: read()
// for bytes, command() for command lines and write() for replies, which end up in the fake's
// written text. Calls made before close(), such as setImplicit() or setSentMail(), decide whether
// text is still repaired and which problem is reported. Reports are read back from log.txt and
// from the events that the store's sink hands to the fixture.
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
        // The sink captures this fixture, so TearDown has to swap it for an empty one before the
        // fixture is destroyed.
        store::setEventSink([this](const std::string& level, int id, const std::string& text) {
            events.push_back({level, id, text});
        });
    }
    void TearDown() override { store::setEventSink({}); }

    // A watched connection over a fake; `fake` stays usable.
    std::unique_ptr<watchedConn> watch(bool tlsOn = false, std::vector<uint8_t> ip = {192, 168, 1, 20}) {
        auto f = std::make_unique<FakeConn>(ip);
        // Taken before the move, because the wrapper owns the fake from then on. The pointer
        // dangles once that wrapper is destroyed, and the next watch() overwrites it.
        fake = f.get();
        return std::make_unique<watchedConn>(std::move(f), ip, tlsOn, [this] { released++; });
    }
    static std::string readOnce(watchedConn& w, size_t n = 4096) {
        std::string buf(n, '\0');
        auto r = w.read(buf.data(), n);
        EXPECT_TRUE(r);
        // Cut to the count that one read returned. End of input is a successful read of 0 bytes
        // and gives ""; a failed read gives "" too, but has failed the check above.
        buf.resize(r ? *r : 0);
        return buf;
    }
    std::string log() const { return ferrovane::testing::readFile(data_.data() / "log.txt"); }

    ferrovane::testing::DataFolder data_;
    FakeConn* fake = nullptr;
    std::vector<Recorded> events;
    int released = 0;
};

TEST_F(WatchedConnTest, PeekedByteComesFirstThenTheNetwork) {
    auto w = watch();
    w->setPeeked("E");
    fake->reads = {"HLO\r\n"};
    EXPECT_EQ(readOnce(*w), "E");
    // The bytes themselves are never touched: repairs work on the engine's command lines.
    EXPECT_EQ(readOnce(*w), "HLO\r\n");
    EXPECT_EQ(readOnce(*w), "");  // then the end of input
}

TEST_F(WatchedConnTest, ReadBytesPassUntouched) {
    auto w = watch();
    const std::string bytes = "EHLO\r\nMAIL FROM:<copier> BODY=8BITMIME\r\nBDAT 6\r\nEHLO\r\n";
    fake->reads = {bytes};
    EXPECT_EQ(readOnce(*w), bytes);
}

TEST_F(WatchedConnTest, CommandLinesAreRepairedWhilePlain) {
    auto w = watch();
    EXPECT_EQ(w->command("EHLO"), "EHLO copier");
    // The bare name copier becomes the empty sender and BODY goes, while SIZE stays. The recipient
    // below is just as bare but must pass unchanged.
    EXPECT_EQ(w->command("MAIL FROM:<copier> BODY=8BITMIME SIZE=12"), "MAIL FROM:<> SIZE=12");
    EXPECT_EQ(w->command("RCPT TO:<desk>"), "RCPT TO:<desk>");
}

TEST_F(WatchedConnTest, AuthLineIsRepeatedInTheOldForm) {
    auto w = watch();
    // 44 bytes reach the fake here, but the caller must get back 22, the count of its own text.
    EXPECT_EQ(*w->write(std::string("250-AUTH PLAIN LOGIN\r\n")), 22u);  // the length it was given
    EXPECT_EQ(fake->written, "250-AUTH PLAIN LOGIN\r\n250-AUTH=PLAIN LOGIN\r\n");
    fake->failWrites = true;
    EXPECT_FALSE(w->write(std::string("250-AUTH PLAIN LOGIN\r\n")));
}

TEST_F(WatchedConnTest, NothingIsTouchedOnEncryptedConnections) {
    {
        auto w = watch(true);
        w->setImplicit();
        EXPECT_EQ(w->command("EHLO"), "EHLO");
        w->write(std::string("250-AUTH PLAIN LOGIN\r\n"));
        EXPECT_EQ(fake->written, "250-AUTH PLAIN LOGIN\r\n");
    }
    {
        // After STARTTLS with TLS on, the bytes are the TLS records.
        auto w = watch(true);
        EXPECT_EQ(w->command("STARTTLS"), "STARTTLS");
        EXPECT_TRUE(w->startTLS());
        EXPECT_FALSE(w->plain());
        EXPECT_EQ(w->command("EHLO"), "EHLO");
        w->write(std::string("250-AUTH PLAIN LOGIN\r\n"));
        EXPECT_EQ(fake->written, "250-AUTH PLAIN LOGIN\r\n");
    }
    {
        // With TLS off STARTTLS is refused: the text stays plain and is repaired.
        auto w = watch(false);
        // Lower case counts as well. startTLS() still returns true, as it tells that TLS was asked
        // for; plain() tells whether the text stays readable.
        w->command("starttls");
        EXPECT_TRUE(w->startTLS());
        EXPECT_TRUE(w->plain());
        EXPECT_EQ(w->command("EHLO"), "EHLO copier");
    }
}

TEST_F(WatchedConnTest, OnlyTheStartTLSCommandAsksForIt) {
    auto w = watch(true);
    // The word in a name, in another command or in bytes read asks for nothing.
    fake->reads = {"Subject: STARTTLS\r\n"};
    readOnce(*w);
    EXPECT_EQ(w->command("EHLO STARTTLS"), "EHLO STARTTLS");
    EXPECT_EQ(w->command("NOOP STARTTLS"), "NOOP STARTTLS");
    EXPECT_EQ(w->command("STARTTLSX"), "STARTTLSX");
    EXPECT_FALSE(w->startTLS());
    EXPECT_TRUE(w->plain());
    EXPECT_EQ(w->command("EHLO"), "EHLO copier");
}

struct ExplainCase {
    const char* name;
    bool tlsOn, implicit;
    std::string input;  // the command lines the copier sent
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
        // Splits at each CRLF: in "EHLO x\r\nQUIT\r\n" the first line ends at 6 and the next
        // starts at 8. Input must be empty or end in CRLF; otherwise end + 2 wraps round to 1 and
        // the loop never finishes.
        for (size_t at = 0; at < c.input.size();) {
            size_t end = c.input.find("\r\n", at);
            w->command(c.input.substr(at, end - at));
            at = end + 2;
        }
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
        // A visit that just left is written to the log but raises no event; the STARTTLS and TLS
        // problems do both.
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
    // The third ending after discard() and close(): the destructor must not run the release
    // callback again. It destroys the fake as well, so nothing below may use it.
    w.reset();
    EXPECT_EQ(log().find("The copier at"), std::string::npos);
    EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace ferrovane::relay
