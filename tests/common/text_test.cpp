#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "common/text.h"

namespace ferrovane {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"foo", R"("foo")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\there\nnew\rcr", R"("tab\there\nnew\rcr")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x1b[31m", R"("\x1b[31m")"},
        {"\x7f", R"("\x7f")"},
        {"Grüße 日本", "\"Grüße 日本\""},
        {"bad \xff byte", R"("bad \xff byte")"},
        {"\xc2\x85", R"("\u0085")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(quote(c.in), c.out);
    }
}

TEST(FormatTest, PrintfStyle) {
    EXPECT_EQ(format("port %d is %s", 25, "taken"), "port 25 is taken");
    EXPECT_EQ(format("%.1f MB", 2.76), "2.8 MB");
    EXPECT_EQ(format("%-6s|", "ab"), "ab    |");
    EXPECT_EQ(format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

TEST(ErrorTest, KindsAreFoundThroughWrapping) {
    Error bare("signed out", ErrorKind::signedOut);
    Error wrapped = Error::wrap("couldn't send: ", bare);
    Error twice = Error::wrap("alert: ", wrapped);
    EXPECT_EQ(twice.text(), "alert: couldn't send: signed out");
    EXPECT_TRUE(twice.is(ErrorKind::signedOut));
    EXPECT_FALSE(twice.is(ErrorKind::tooBig));
    Error graph("Microsoft 365 said 403", ErrorKind::graph, 403);
    EXPECT_EQ(Error::wrap("x: ", graph).find(ErrorKind::graph)->code(), 403);
    EXPECT_FALSE(Error());
    EXPECT_TRUE(Error("x"));
}

// Anything made as a failure is one, whatever its text; only Error() means no error.
TEST(ErrorTest, AFailureWithoutWordsIsStillAFailure) {
    struct Case {
        const char* name;
        Error err;
        std::string text;
    };
    const Case cases[] = {
        {"empty text", Error(""), "unexplained error"},
        {"empty text with a kind", Error("", ErrorKind::graph, 500), "unexplained error"},
        {"wrapping with no words of its own", Error::wrapping("", Error("disk full")), "disk full"},
        {"wrapping an empty error", Error::wrapping("", Error("")), "unexplained error"},
        {"fail()", fail(std::string()).value(), "unexplained error"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.err) << c.name;
        EXPECT_FALSE(c.err.empty()) << c.name;
        EXPECT_EQ(c.err.text(), c.text) << c.name;
    }
    EXPECT_TRUE(Error().empty());
    EXPECT_EQ(Error().text(), "");
}

TEST(JsonTest, EscapesHtmlCharactersAndKeepsOrder) {
    json::Record record;
    record["zeta"] = "<a & b>";
    record["alpha"] = 1;
    EXPECT_EQ(json::write(record), R"({"zeta":"\u003ca \u0026 b\u003e","alpha":1})");
    json::Table table;
    table["zeta"] = true;
    table["alpha"] = "x";
    EXPECT_EQ(json::write(table, 2), "{\n  \"alpha\": \"x\",\n  \"zeta\": true\n}");
}

TEST(JsonTest, InvalidUTF8IsReplacedNotFatal) {
    json::Record record;
    record["text"] = std::string("a\xff" "b");
    EXPECT_EQ(json::write(record), "{\"text\":\"a\xef\xbf\xbd" "b\"}");
}

TEST(JsonTest, ParseRefusesGarbageQuietly) {
    EXPECT_FALSE(json::parse("{not json"));
    EXPECT_FALSE(json::parse(std::string("\x00\xff", 2)));
    ASSERT_TRUE(json::parse(R"({"a":1})"));
    EXPECT_TRUE(json::readTime(json::Table(5)).isZero());
    EXPECT_EQ(json::readTime(json::Table("2026-01-02T03:04:05Z")).rfc3339(), "2026-01-02T03:04:05Z");
}

TEST(JsonTest, ReadsReplyMembersWhateverTheirForm) {
    auto doc = *json::parse(R"({"n":3600,"f":12.7,"s":"900","bad":"x","huge":1e300,"big":"99999999999999999999",
                                "t":"text","num":5})");
    struct Case {
        const char* key;
        int64_t want;
    };
    for (const Case& c : {Case{"n", 3600}, Case{"f", 12}, Case{"s", 900}, Case{"bad", 0}, Case{"huge", 0},
                          Case{"big", 0}, Case{"missing", 0}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(json::readInteger(doc, c.key), c.want);
    }
    EXPECT_EQ(json::readText(doc, "t"), "text");
    EXPECT_EQ(json::readText(doc, "num"), "");
    EXPECT_EQ(json::readText(json::Table::array(), "t"), "");
}

}  // namespace
}  // namespace ferrovane
