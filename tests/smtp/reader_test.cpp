// The readers on their own, fed in pieces of every size, so that a state that spans two
// network reads is exercised.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "smtp/reader.h"
#include "smtp/sasl.h"

namespace ferrovane::smtp {
namespace {

// A connection that hands out a fixed text in pieces of at most `piece` bytes.
class PieceConn : public net::Conn {
public:
    PieceConn(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
    Result<size_t> read(void* buf, size_t n) override {
        size_t take = std::min({n, piece_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, take);
        pos_ += take;
        ++reads;
        return take;
    }
    Result<size_t> write(const void*, size_t n) override { return n; }
    using Conn::write;
    Error close() override { return {}; }
    void setReadDeadline(net::Deadline) override {}
    void setWriteDeadline(net::Deadline) override {}
    net::Address localAddr() const override { return {}; }
    net::Address remoteAddr() const override { return {}; }
    size_t consumed() const { return pos_; }
    int reads = 0;

private:
    std::string data_;
    size_t piece_;
    size_t pos_ = 0;
};

const size_t pieces[] = {1, 2, 3, 7, 100000};

TEST(DotReaderTest, UndoesStuffingAcrossReadBoundaries) {
    struct Case {
        std::string wire, body, after;
    };
    const Case cases[] = {
        {"a\r\n.\r\nNEXT", "a\r\n", "NEXT"},
        {"..a\r\n...\r\n.\r\n", ".a\r\n..\r\n", ""},
        {".\r\n", "", ""},
        {"x\n.\nrest", "x\n", "rest"},
        {".\rx\r\n.\r\n", "\rx\r\n", ""},
        {"a.\r\n.b\r\n. .\r\n.\r\n", "a.\r\nb\r\n .\r\n", ""},
        {"no dot here\r\n.\r\n", "no dot here\r\n", ""},
    };
    for (const auto& tc : cases) {
        for (size_t piece : pieces) {
            SCOPED_TRACE(testing::Message() << tc.wire << " in pieces of " << piece);
            PieceConn conn(tc.wire, piece);
            LineReader in(&conn);
            DotReader r(in, 0);
            auto body = r.readAll();
            ASSERT_TRUE(body) << body.error().text();
            EXPECT_EQ(*body, tc.body);
            std::string after;
            while (auto v = in.peek()) {
                after += std::string(*v);
                in.consume(v->size());
            }
            EXPECT_EQ(after, tc.after);
        }
    }
}

TEST(DotReaderTest, LimitCountsTheBytesHandedOut) {
    for (size_t piece : pieces) {
        PieceConn under(std::string(9, 'x') + "\r\n.\r\n", piece);  // 11 bytes of message
        LineReader in1(&under);
        DotReader ok(in1, 12);
        EXPECT_TRUE(ok.readAll()) << piece;

        PieceConn at(std::string(10, 'x') + "\r\nQUIT\r\n.\r\nNOOP\r\n", piece);
        LineReader in2(&at);
        DotReader big(in2, 12);
        auto r = big.readAll();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrorKind::tooBig));
        EXPECT_EQ(r.error().text(), "Maximum message size exceeded");
        EXPECT_TRUE(big.tooBig());
        EXPECT_TRUE(big.drain().empty());
        auto next = in2.readLine(100);
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, "NOOP") << "drained up to the closing dot";
    }
}

TEST(DotReaderTest, EndOfInputInsideTheMessageIsAnError) {
    PieceConn conn("half a message\r\n", 5);
    LineReader in(&conn);
    DotReader r(in, 0);
    auto body = r.readAll();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is(ErrorKind::closed));
    EXPECT_FALSE(r.ioError().empty());
}

TEST(LineReaderTest, LinesAndTheLengthLimit) {
    struct Case {
        std::string wire;
        size_t max;
        bool ok;
        std::string line;
    };
    const Case cases[] = {
        {"EHLO x\r\n", 6, true, "EHLO x"},
        {"EHLO x\n", 6, true, "EHLO x"},
        {"EHLO xy\r\n", 6, false, ""},
        {"EHLO x\r\r\n", 6, false, ""},  // one CR belongs to the ending, the other to the line
        {"EHLO x\r\r\n", 7, true, "EHLO x\r"},
        {"\r\n", 0, true, ""},
    };
    for (const auto& tc : cases) {
        for (size_t piece : pieces) {
            SCOPED_TRACE(testing::Message() << tc.wire << " max " << tc.max << " pieces " << piece);
            PieceConn conn(tc.wire, piece);
            LineReader in(&conn);
            auto r = in.readLine(tc.max);
            bool ok = tc.ok;
            ASSERT_EQ(static_cast<bool>(r), ok) << (r ? *r : r.error().text());
            if (ok) {
                EXPECT_EQ(*r, tc.line);
            } else {
                EXPECT_TRUE(r.error().is(ErrorKind::tooBig));
            }
        }
    }
}

TEST(LineReaderTest, StopsReadingOnceALineIsCertainlyTooLong) {
    std::string endless(10 << 20, 'A');
    PieceConn conn(endless, 100000);
    LineReader in(&conn);
    auto r = in.readLine(2000);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::tooBig));
    EXPECT_LE(conn.consumed(), 200000u) << "it must not read the whole 10 MB";
}

TEST(LineReaderTest, OneByteTooManyIsRefusedWithoutWaitingForMore) {
    // The byte after the limit is not a CR, so no line ending can make the line fit:
    // the answer must not wait for the client to send anything else.
    PieceConn over("EHLO xy", 100000);
    LineReader in(&over);
    auto r = in.readLine(6);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::tooBig)) << r.error().text();
    EXPECT_EQ(over.reads, 1) << "it read again after the line was certainly too long";

    // A CR in that place may still be followed by LF: then it does wait.
    PieceConn maybe("EHLO x\r", 100000);
    LineReader in2(&maybe);
    auto r2 = in2.readLine(6);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().is(ErrorKind::closed)) << r2.error().text();
    EXPECT_EQ(maybe.reads, 2);
}

TEST(LineReaderTest, SwitchingConnectionsDropsWhatWasBuffered) {
    PieceConn plain("STARTTLS\r\nNOOP\r\n", 100);
    PieceConn tls("EHLO x\r\n", 100);
    LineReader in(&plain);
    EXPECT_EQ(*in.readLine(100), "STARTTLS");
    in.switchTo(&tls);
    EXPECT_EQ(*in.readLine(100), "EHLO x");
}

TEST(SaslPlainTest, ThreePartsOrInvalid) {
    std::string seen;
    auto plain = sasl::newPlainServer([&](const std::string& id, const std::string& u, const std::string& p) {
        seen = id + "|" + u + "|" + p;
        return Error();
    });
    auto first = plain->next(std::nullopt);
    EXPECT_FALSE(first.done);
    EXPECT_TRUE(first.error.empty());
    EXPECT_EQ(first.challenge, "");
    auto done = plain->next(std::string("id\0user\0pw", 10));
    EXPECT_TRUE(done.done);
    EXPECT_EQ(seen, "id|user|pw");

    for (const std::string& bad : {std::string("user"), std::string("a\0b", 3), std::string("a\0b\0c\0d", 7)}) {
        auto s = sasl::newPlainServer(nullptr)->next(bad);
        EXPECT_FALSE(s.done);
        EXPECT_EQ(s.error.text(), "sasl: invalid response");
    }
}

}  // namespace
}  // namespace ferrovane::smtp
