// The GMime wrapper on its own: splitting and rewriting headers, address lists, media types,
// character sets and the part reader, on the kinds of messages copiers send.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "graph/mime.h"
#include "send_fixture.h"

namespace ferrovane::graph::mime {
namespace {

using sendtest::base64Lines;
using sendtest::crlf;

TEST(MimeParse, UntouchedMessageWritesBackByteForByte) {
    struct Case {
        const char* name;
        std::string raw;
    };
    const Case cases[] = {
        {"crlf", crlf({"From: \"Copier\" <scan@copier.local>", "To: a@x.example,", "  B <b@x.example>",
                       "Subject: =?iso-8859-1?q?caf=E9?=", "MIME-Version: 1.0",
                       "Content-Type: text/plain; charset=iso-8859-1", "", "caf\xe9", "."})},
        {"lf", "FROM: scan@copier.local\nMIME-Version: 1.0\nX-Odd:no space\n\nbody\nmore\n"},
        {"8-bit header bytes", crlf({"From: Kopierer M\xfcller <scan@copier.local>", "MIME-Version: 1.0", "",
                                     "x"})},
        {"header only, no final line end", "MIME-Version: 1.0\r\nSubject: nothing else"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parse(c.raw);
        ASSERT_TRUE(m) << m.error().text();
        std::string written = m->write();
        if (c.raw.find("\r\n\r\n") != std::string::npos || c.raw.find("\n\n") != std::string::npos) {
            EXPECT_EQ(written, c.raw);
        } else {
            // Without a body the header is closed with a line end and the empty line.
            EXPECT_EQ(written, c.raw + "\r\n\r\n");
        }
    }
}

TEST(MimeParse, AddsMimeVersionOnlyWhenMissing) {
    std::string raw = crlf({"From: a@x.example", "", "hello"});
    auto m = parse(raw);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->write(), crlf({"From: a@x.example", "MIME-Version: 1.0", "", "hello"}));

    auto lf = parse("From: a@x.example\n\nhello\n");
    ASSERT_TRUE(lf);
    EXPECT_EQ(lf->write(), "From: a@x.example\nMIME-Version: 1.0\n\nhello\n");
}

TEST(MimeParse, BodyIsEverythingAfterTheFirstEmptyLine) {
    std::string raw = crlf({"Subject: x", "", "", "second empty line belongs to the body", ""});
    auto m = parse(raw);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body(), "\r\nsecond empty line belongs to the body\r\n\r\n");
}

// A copier that runs its header straight into the text, with no empty line between: the
// header ends at the first line that is neither a field nor a continuation, and that line
// starts the body, whole.
TEST(MimeParse, TheHeaderEndsAtTheFirstLineThatIsNoField) {
    struct Case {
        const char* name;
        std::string raw;
        std::string body;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"text right after the fields", crlf({"From: scan@copier.local", "Subject: scan", "Hello Bob,", "the scan.", ""}),
         crlf({"Hello Bob,", "the scan.", ""}), {"From", "Subject"}},
        {"a colon after words", crlf({"Subject: scan", "Dear team: here it is", ""}), crlf({"Dear team: here it is", ""}),
         {"Subject"}},
        {"a folded field stays a field", crlf({"Subject: a long", "  subject", "Body text", ""}), crlf({"Body text", ""}),
         {"Subject"}},
        {"lf only", "Subject: scan\nHello\n", "Hello\n", {"Subject"}},
        // A field whose name holds an odd byte is a broken field, not text: sending leaves it out.
        {"a broken field is still a field", crlf({"Subject: scan", "Return-Pa\x8fh: <a@x>", "To: a@x.example", "Hi", ""}),
         crlf({"Hi", ""}), {"Subject", "Return-Pa\x8fh", "To"}},
        {"an empty line later belongs to the body", crlf({"Subject: scan", "Hello", "", "more", ""}),
         crlf({"Hello", "", "more", ""}), {"Subject"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parse(c.raw);
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->body(), c.body);
        std::vector<std::string> names;
        for (const auto& [name, raw] : m->header().fields()) names.push_back(name);
        EXPECT_EQ(names, c.fields);
        // Written out, the empty line the copier left out is there, and every byte of text.
        std::string written = m->write();
        std::string newline = c.raw.find("\r\n") == std::string::npos ? "\n" : "\r\n";
        EXPECT_EQ(written.substr(written.size() - c.body.size()), c.body);
        EXPECT_NE(written.find(newline + newline + c.body), std::string::npos) << written;
    }
}

TEST(MimeParse, RefusesWhatHasNoUsableHeader) {
    std::string bigHeader = "Subject: big\r\nX-Filler: " + std::string(2 * 1024 * 1024, 'a') + "\r\n\r\nbody\r\n";
    std::string oneLongLine = "X-Filler: " + std::string(3 * 1024 * 1024, 'a');  // no line end at all
    struct Case {
        const char* name;
        std::string raw;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", "", "it is empty"},
        {"starts with the empty line", "\r\nbody only\r\n", "it has no header"},
        {"body without header", "Hello, this is a scan\r\nof something\r\n\r\nmore\r\n",
         "it doesn't start with a header field"},
        {"binary", std::string("\x01\x02\xff\xfe:\r\n\r\n", 8), "it doesn't start with a header field"},
        {"2 MiB header", bigHeader, "its header is longer than 1048576 bytes"},
        {"3 MiB single line", oneLongLine, "its header is longer than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parse(c.raw);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text(), c.reason);
    }
}

TEST(MimeParse, HeaderBlockLimitIsInclusive) {
    auto block = [](size_t size) {
        std::string prefix = "X-Filler: ";
        return prefix + std::string(size - prefix.size() - 2, 'a') + "\r\n";
    };
    std::string fits = block(maxHeaderBlock) + "\r\nbody";
    std::string over = block(maxHeaderBlock + 1) + "\r\nbody";
    EXPECT_TRUE(parse(fits));
    EXPECT_FALSE(parse(over));
}

TEST(MimeAddresses, ParsesTheFormsCopiersWrite) {
    struct Case {
        const char* value;
        std::optional<AddressList> want;
    };
    const Case cases[] = {
        {" a@x.example,\r\n  B <b@x.example>\r\n", AddressList{{"", "a@x.example"}, {"B", "b@x.example"}}},
        {"\"Doe, Jane\" <jane@x.example>", AddressList{{"Doe, Jane", "jane@x.example"}}},
        {"=?utf-8?q?Z=C3=B6e?= <z@x.example>", AddressList{{"Z\xc3\xb6" "e", "z@x.example"}}},
        {"Caf\xe9 <c@x.example>", AddressList{{"Caf\xc3\xa9", "c@x.example"}}},
        {"Team: a@x.example, b@x.example;", AddressList{{"", "a@x.example"}, {"", "b@x.example"}}},
        {"undisclosed-recipients:;", AddressList{}},
        {"", std::nullopt},
        {"   \r\n", std::nullopt},
        {"not an address at all", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseAddresses(c.value), c.want);
    }
}

TEST(MimeAddresses, EncodesNamesAndFoldsLongLists) {
    AddressList list = {{"Z\xc3\xb6" "e \"Q\", Jr.", "z@x.example"}};
    for (int i = 0; i < 6; ++i) list.push_back({"A Long Display Name Here", "someone" + std::to_string(i) + "@example.com"});
    std::string value = encodeAddresses("To", list, "\r\n");
    ASSERT_GE(value.size(), 3u);
    EXPECT_EQ(value[0], ' ');
    EXPECT_EQ(value.substr(value.size() - 2), "\r\n");
    EXPECT_NE(value.find("=?"), std::string::npos) << value;  // the non-ASCII name is encoded
    EXPECT_NE(value.find("\r\n\t"), std::string::npos) << value;  // folded
    for (char c : value) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << value;
    // What we write reads back as what we meant.
    EXPECT_EQ(parseAddresses(value), list);
}

TEST(MimeHeader, EditsKeepOrderAndUntouchedFieldsByteForByte) {
    std::string block = crlf({"Received: from copier", "From: Copier <scan@copier.local>", "Sender: x@copier.local",
                              "To: =?iso-8859-1?q?M=FCller?= <m@x.example>", "Subject: Scan", "sender: y@copier.local",
                              "X-Folded: one", "\ttwo"});
    auto h = Header::parse(block);
    ASSERT_TRUE(h);
    h->setAddresses("From", {{"Copier", "mailbox@contoso.example"}});
    h->remove("Sender");
    h->setAddresses("Bcc", {{"", "b@x.example"}});
    EXPECT_EQ(h->write(), crlf({"Received: from copier", "From: Copier <mailbox@contoso.example>",
                                "To: =?iso-8859-1?q?M=FCller?= <m@x.example>", "Subject: Scan", "X-Folded: one",
                                "\ttwo", "Bcc: b@x.example"}));
    EXPECT_EQ(h->get("to"), "M\xc3\xbcller <m@x.example>");
    EXPECT_EQ(h->raw("X-Folded"), std::optional<std::string>(" one\r\n\ttwo\r\n"));
    EXPECT_FALSE(h->raw("Sender"));
}

TEST(MimeHeader, SetRawReplacesEveryCopyAndUsesTheMessagesLineEnd) {
    auto h = Header::parse("To: a@x.example\nSubject: s\nTO: b@x.example\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->newline(), "\n");
    h->setAddresses("To", {{"", "c@x.example"}});
    EXPECT_EQ(h->write(), "To: c@x.example\nSubject: s\n");

    Header empty;
    EXPECT_FALSE(empty.has("To"));
    EXPECT_EQ(empty.get("To"), "");
    empty.setRaw("X-New", " value");
    EXPECT_EQ(empty.write(), "X-New: value\r\n");
}

TEST(MimeMediaType, StrictParseAcceptsOnlyWellFormedValues) {
    struct Case {
        const char* value;
        bool subtype;
        const char* type;  // nullptr: refused
        const char* param;
        const char* paramValue;
    };
    const Case cases[] = {
        {"Application/PDF; name=\"scan 1.pdf\"", true, "application/pdf", "name", "scan 1.pdf"},
        {"application/pdf;\r\n name*=UTF-8''%E2%82%AC.pdf", true, "application/pdf", "name", "\xe2\x82\xac.pdf"},
        {"text/plain; charset=iso-8859-1;", true, "text/plain", "charset", "iso-8859-1"},
        {"attachment; filename=\"=?utf-8?q?caf=C3=A9?=.pdf\"", false, "attachment", "filename", "caf\xc3\xa9.pdf"},
        {"attachment; FileName=scan.pdf", false, "attachment", "filename", "scan.pdf"},
        {"attachment; filename=scan one.pdf", false, nullptr, nullptr, nullptr},
        {"attachment; filename=\"unterminated.pdf", false, nullptr, nullptr, nullptr},
        {"attachment; filename=a.pdf; filename=b.pdf", false, nullptr, nullptr, nullptr},
        {"application", true, nullptr, nullptr, nullptr},
        {"application/pdf name=x", true, nullptr, nullptr, nullptr},
        {"", true, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto mt = parseMediaType(c.value, c.subtype);
        if (c.type == nullptr) {
            EXPECT_FALSE(mt);
            continue;
        }
        ASSERT_TRUE(mt);
        EXPECT_EQ(mt->type, c.type);
        EXPECT_EQ(mt->param(c.param), c.paramValue);
    }
}

TEST(MimeCharset, LooksUpNamesLikeMailReadersDo) {
    struct Case {
        const char* label;
        bool known;
        std::string sample;     // bytes in that character set
        std::string wantUTF8;   // what they read as
    };
    const Case cases[] = {
        {"ISO-8859-1", true, "caf\xe9", "caf\xc3\xa9"},
        {"ansi_x3.110-1983", true, "caf\xe9", "caf\xc3\xa9"},  // read as ISO 8859-1, not as itself
        {"X-UTF_8J", true, "\xc3\xa9", "\xc3\xa9"},
        {"utf-8", true, "ok\xff", "ok\xef\xbf\xbd"},  // a broken byte becomes U+FFFD
        {"windows-1252", true, "\x80", "\xe2\x82\xac"},
        {"x-cp1252", true, "\x80", "\xe2\x82\xac"},        // a WHATWG label
        {"ISOLatin2", true, "\xb1", "\xc4\x85"},           // found as csISOLatin2
        {"koi8-r", true, "\xc1", "\xd0\xb0"},
        {" \"latin1\" ", true, "\xe9", "\xc3\xa9"},
        {"x-unknown-8bit", false, "", ""},
        {"utf-8//TRANSLIT", false, "", ""},
        {"wchar_t", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(charsetFor(c.label).has_value(), c.known);
        auto text = toUTF8(c.sample, c.label);
        if (!c.known) {
            EXPECT_FALSE(text);
            continue;
        }
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, c.wantUTF8);
    }
}

std::vector<Part> readAll(const Message& m, Error* err = nullptr) {
    std::vector<Part> out;
    PartReader reader(m);
    for (;;) {
        auto next = reader.next();
        if (!next) {
            if (err) *err = next.error();
            break;
        }
        if (!*next) break;
        out.push_back(std::move(**next));
    }
    return out;
}

TEST(MimeParts, WalksLeavesInDocumentOrderWithContentDecoded) {
    std::string raw = crlf({
        "From: scan@copier.local", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=outer", "",
        "preamble", "--outer", "Content-Type: multipart/alternative; boundary=inner", "", "--inner",
        "Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: quoted-printable", "",
        "Gr=FC=DFe", "--inner", "Content-Type: text/html; charset=utf-8", "", "<p>Hi</p>", "--inner--", "--outer",
        "Content-Type: application/pdf; name=scan.pdf", "Content-Transfer-Encoding: base64",
        "Content-Disposition: attachment; filename=scan.pdf", "",
    }) + base64Lines("%PDF-1.4 data") + crlf({"--outer", "Content-Type: text/plain", "Content-Disposition: attachment",
                                              "", "note", "--outer--"});
    auto m = parse(raw);
    ASSERT_TRUE(m);
    Error err;
    auto parts = readAll(*m, &err);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].data, "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_TRUE(parts[0].isInline);
    EXPECT_EQ(parts[1].data, "<p>Hi</p>");
    EXPECT_TRUE(parts[1].isInline);
    EXPECT_EQ(parts[2].data, "%PDF-1.4 data");
    EXPECT_FALSE(parts[2].isInline);
    EXPECT_EQ(parts[2].header.get("Content-Disposition"), "attachment; filename=scan.pdf");
    EXPECT_EQ(parts[3].data, "note");
    EXPECT_FALSE(parts[3].isInline);  // text marked as an attachment stays one
}

TEST(MimeParts, SinglePartMessageIsOnePart) {
    std::string raw = crlf({"Subject: x", "Content-Type: text/plain; charset=ansi_x3.110-1983", "", "caf\xe9"});
    auto m = parse(raw);
    ASSERT_TRUE(m);
    Error err;
    auto parts = readAll(*m, &err);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].data, "caf\xc3\xa9\r\n");
    EXPECT_TRUE(parts[0].isInline);
}

TEST(MimeParts, ReportsWhatCantBeRead) {
    struct Case {
        const char* name;
        std::string raw;
        const char* readerError;  // the reader refuses the message
        const char* bodyError;    // or the first part's body fails
    };
    const Case cases[] = {
        {"unknown charset",
         crlf({"Subject: x", "Content-Type: text/plain; charset=x-martian", "", "hello"}),
         "a text part is in the character set \"x-martian\", which Ferrovane doesn't know", nullptr},
        {"boundary never appears",
         crlf({"Subject: x", "Content-Type: multipart/mixed; boundary=abc", "", "--xyz", "Content-Type: text/plain",
               "", "hello", "--xyz--"}),
         "a multipart section has no parts (its boundary is missing or broken)", nullptr},
        {"bad base64",
         crlf({"Subject: x", "Content-Type: application/pdf", "Content-Transfer-Encoding: base64", "",
               "JVBERi0x!!!not base64***"}),
         nullptr, "its base64 content is damaged"},
        {"base64 cut off",
         crlf({"Subject: x", "Content-Type: application/pdf", "Content-Transfer-Encoding: base64", "", "JVBERi0xL"}),
         nullptr, "its base64 content is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parse(c.raw);
        ASSERT_TRUE(m);
        PartReader reader(*m);
        auto next = reader.next();
        if (c.readerError) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().text(), c.readerError);
            continue;
        }
        ASSERT_TRUE(next);
        ASSERT_TRUE(*next);
        EXPECT_EQ((*next)->bodyError.text(), c.bodyError);
        EXPECT_TRUE((*next)->data.empty());
    }
}

TEST(MimeParts, ParsesFromManyThreadsAtOnce) {
    std::string raw = crlf({"From: Copier <scan@copier.local>", "To: a@x.example", "Content-Type: multipart/mixed; boundary=b",
                            "", "--b", "Content-Type: text/plain; charset=iso-8859-1", "", "caf\xe9", "--b--"});
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto m = parse(raw);
                if (!m) continue;
                m->header().setAddresses("From", {{"Copier", "mailbox@contoso.example"}});
                auto parts = readAll(*m);
                if (parts.size() == 1 && parts[0].data == "caf\xc3\xa9") ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 200);
}

}  // namespace
}  // namespace ferrovane::graph::mime
