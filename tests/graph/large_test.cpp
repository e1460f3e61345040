// Large scans: a draft, attachments in one request or in chunks, and the draft deleted again
// when anything after its creation fails.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "graph/call.h"
#include "graph/large.h"
#include "graph/send.h"
#include "platform/platform.h"
#include "send_fixture.h"

namespace ferrovane::sendtest {
namespace {

using testing::MsReply;
using testing::MsRoute;

class LargeTest : public SendTest {
protected:
    void SetUp() override {
        SendTest::SetUp();
        allowLarge();
    }
};

TEST_F(LargeTest, SevenMillionBytesGoInThreeChunksWithoutTheToken) {
    std::string pdf = pattern(7000000);
    std::string message = multipartScan({"Content-Type: text/plain", "", "See attached."},
                                        {{pdfHeader("scan.pdf"), pdf}});
    Error err = graph::send(message, {"a@x.example", "b@x.example"});
    ASSERT_FALSE(err) << err.text();

    auto chunks = ms.requests(MsRoute::upload);
    ASSERT_EQ(chunks.size(), 3u);
    const char* ranges[] = {"bytes 0-3276799/7000000", "bytes 3276800-6553599/7000000",
                            "bytes 6553600-6999999/7000000"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].method, "PUT");
        EXPECT_EQ(chunks[i].header("Content-Range"), ranges[i]);
        EXPECT_FALSE(chunks[i].hasHeader("Authorization"));
    }
    EXPECT_EQ(chunks[0].body.size(), 3276800u);
    EXPECT_EQ(chunks[2].body.size(), 446400u);

    auto sessions = ms.requests(MsRoute::uploadSession);
    ASSERT_EQ(sessions.size(), 1u);
    auto session = nlohmann::json::parse(sessions[0].body);
    EXPECT_EQ(session, nlohmann::json::parse(R"({"AttachmentItem":{"attachmentType":"file","name":"scan.pdf",
        "size":7000000,"contentType":"application/pdf"}})"));

    auto drafts = ms.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_TRUE(drafts[0].sent);
    EXPECT_FALSE(drafts[0].deleted);
    ASSERT_EQ(drafts[0].attachments.size(), 1u);
    EXPECT_TRUE(drafts[0].attachments[0].uploaded);
    EXPECT_TRUE(drafts[0].attachments[0].bytes == pdf);  // not EXPECT_EQ: 7 MB in a failure message

    const auto& m = drafts[0].message;
    EXPECT_EQ(m["subject"], "Scan f\xc3\xbcr Anna");
    EXPECT_EQ(m["body"], nlohmann::json::parse(R"({"contentType":"text","content":"See attached."})"));
    EXPECT_EQ(m["toRecipients"], nlohmann::json::parse(R"([{"emailAddress":{"address":"a@x.example","name":""}}])"));
    EXPECT_EQ(m["ccRecipients"], nlohmann::json::array());
    EXPECT_EQ(m["bccRecipients"], nlohmann::json::parse(R"([{"emailAddress":{"address":"b@x.example","name":""}}])"));
}

TEST_F(LargeTest, AttachmentSizeDecidesBetweenOneRequestAndAnUploadSession) {
    struct Case {
        size_t size;
        bool uploaded;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {3000000, true, {"bytes 0-2999999/3000000"}},
        {2999999, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ms.clearRequests();
        std::string data = pattern(c.size);
        std::string message = multipartScan({}, {{pdfHeader("doc.pdf"), data}});
        ASSERT_GT(message.size(), graph::largeThreshold);
        Error err = graph::send(message, {"a@x.example"});
        ASSERT_FALSE(err) << err.text();
        std::vector<std::string> ranges;
        for (const auto& r : ms.requests(MsRoute::upload)) ranges.push_back(r.header("Content-Range"));
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(ms.count(MsRoute::attachment), c.uploaded ? 0u : 1u);
        auto drafts = ms.drafts();
        ASSERT_FALSE(drafts.empty());
        ASSERT_EQ(drafts.back().attachments.size(), 1u);
        EXPECT_EQ(drafts.back().attachments[0].uploaded, c.uploaded);
        EXPECT_TRUE(drafts.back().attachments[0].bytes == data);
        EXPECT_EQ(drafts.back().attachments[0].contentType, "application/pdf");
        EXPECT_TRUE(drafts.back().sent);
    }
    auto small = ms.requests(MsRoute::attachment);
    ASSERT_EQ(small.size(), 1u);
    auto body = nlohmann::json::parse(small[0].body);
    EXPECT_EQ(body["@odata.type"], "#microsoft.graph.fileAttachment");
    EXPECT_EQ(body["name"], "doc.pdf");
    EXPECT_EQ(small[0].header("Authorization"), "Bearer access-send-1");
}

TEST_F(LargeTest, FailuresAfterTheDraftExistsDeleteIt) {
    struct Case {
        const char* name;
        MsRoute route;
        MsReply reply;
        const char* text;
        int status;
        std::optional<std::chrono::seconds> wait = std::nullopt;
    };
    MsReply throttled = MsReply::text(429, "slow down");
    throttled.headers.push_back({"Retry-After", "7"});
    const Case cases[] = {
        {"a chunk refused with 413", MsRoute::upload, MsReply::text(413, "too big"),
         "Microsoft 365 said 413: attachment upload failed", 413},
        // Every send waits what the upload address asks for, as for Graph's own 429.
        {"a chunk throttled", MsRoute::upload, throttled, "Microsoft 365 said 429: attachment upload failed", 429,
         std::chrono::seconds(7)},
        {"a chunk refused with 500 and a JSON message", MsRoute::upload,
         MsReply::graphError(500, "InternalServerError", "Oops"), "Microsoft 365 said 500: attachment upload failed",
         500},
        {"the upload session refused", MsRoute::uploadSession,
         MsReply::graphError(403, "ErrorAccessDenied", "Access is denied."), "Microsoft 365 said 403: Access is denied.",
         403},
        {"the send refused", MsRoute::sendDraft, MsReply::graphError(503, "ServiceUnavailable", "Try later.\nMore."),
         "Microsoft 365 said 503: Try later.", 503},
    };
    std::string message = multipartScan({}, {{pdfHeader("scan.pdf"), pattern(4000000)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ms.replyOnce(c.route, c.reply);
        size_t before = ms.drafts().size();
        Error err = graph::send(message, {"a@x.example"});
        const Error* g = err.find(ErrorKind::graph);
        ASSERT_NE(g, nullptr) << err.text();
        EXPECT_EQ(g->code(), c.status);
        EXPECT_EQ(err.text(), c.text);
        EXPECT_EQ(graph::retryAfter(err), c.wait);
        auto drafts = ms.drafts();
        ASSERT_EQ(drafts.size(), before + 1);
        EXPECT_TRUE(drafts.back().deleted);
        EXPECT_FALSE(drafts.back().sent);
    }
}

TEST_F(LargeTest, ADraftThatCantBeCreatedLeavesNothingToDelete) {
    std::string message = multipartScan({}, {{pdfHeader("scan.pdf"), pattern(3000000)}});
    struct Case {
        const char* name;
        MsReply reply;
    };
    const Case cases[] = {
        {"refused", MsReply::graphError(403, "ErrorAccessDenied", "Access is denied.")},
        {"201 with an empty body", MsReply::text(201, "", "")},
        {"201 without an id", MsReply::json(201, {{"subject", "x"}})},
        {"201 not JSON", MsReply::text(201, "<html/>", "text/html")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ms.replyOnce(MsRoute::createDraft, c.reply);
        Error err = graph::send(message, {"a@x.example"});
        EXPECT_TRUE(err) << "a draft without an id must not count as sent";
    }
    EXPECT_EQ(ms.count(MsRoute::deleteDraft), 0u);
    EXPECT_EQ(ms.count(MsRoute::uploadSession), 0u);
}

TEST_F(LargeTest, HtmlBodyWinsOverPlainText) {
    std::string message =
        crlf({"From: scan@copier.local", "To: a@x.example", "Subject: s", "MIME-Version: 1.0",
              "Content-Type: multipart/mixed; boundary=outer", "", "--outer",
              "Content-Type: multipart/alternative; boundary=alt", "", "--alt",
              "Content-Type: text/plain; charset=iso-8859-1", "", "Gr\xfc\xdf" "e", "--alt",
              "Content-Type: text/html; charset=iso-8859-1", "", "<p>Gr\xfc\xdf" "e</p>", "--alt--", "--outer",
              "Content-Type: text/plain", "", "second text", "--outer", "Content-Type: application/pdf",
              "Content-Transfer-Encoding: base64", ""}) +
        base64Lines(pattern(2500000)) + "--outer--\r\n";
    ASSERT_GT(message.size(), graph::largeThreshold);
    Error err = graph::send(message, {"a@x.example"});
    ASSERT_FALSE(err) << err.text();
    auto drafts = ms.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].message["body"]["contentType"], "html");
    EXPECT_EQ(drafts[0].message["body"]["content"], std::string("<p>Gr\xc3\xbc\xc3\x9f" "e</p>"));
    std::vector<std::string> names;
    for (const auto& a : drafts[0].attachments) names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"scan.txt", "scan.pdf"}));
    EXPECT_EQ(drafts[0].attachments[0].bytes, "second text");  // the line end before a boundary is the boundary's
}

TEST_F(LargeTest, APlainPdfMessageBecomesScanPdfWithAnEmptyTextBody) {
    std::string pdf = pattern(2200000);
    std::string message = crlf({"From: scan@copier.local", "To: a@x.example", "Subject: s", "MIME-Version: 1.0",
                                "Content-Type: application/pdf", "Content-Transfer-Encoding: base64", ""}) +
                          base64Lines(pdf);
    ASSERT_GT(message.size(), graph::largeThreshold);
    ASSERT_FALSE(graph::send(message, {"a@x.example"}));
    auto drafts = ms.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].message["body"], nlohmann::json::parse(R"({"contentType":"text","content":""})"));
    ASSERT_EQ(drafts[0].attachments.size(), 1u);
    EXPECT_EQ(drafts[0].attachments[0].name, "scan.pdf");
}

TEST_F(LargeTest, UnreadableScansCreateNoDraft) {
    std::string filler = base64Lines(pattern(2300000));
    std::string deep = "Subject: s\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < 60000; ++i) {
        deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) +
                "\r\n";
    }
    deep += "Content-Type: text/plain\r\n\r\nhi\r\n";
    struct Case {
        const char* name;
        std::string message;
        const char* text;
    };
    const Case cases[] = {
        {"text in an unknown character set",
         crlf({"Subject: s", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=b", "", "--b",
               "Content-Type: text/plain; charset=x-martian", "", "hello", "--b", "Content-Type: image/jpeg",
               "Content-Transfer-Encoding: base64", ""}) + filler + "--b--\r\n",
         "couldn't read the scan: a text part is in the character set \"x-martian\", which Ferrovane doesn't know"},
        {"broken boundary",
         crlf({"Subject: s", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=b", "", "--c",
               "Content-Type: image/jpeg", "Content-Transfer-Encoding: base64", ""}) + filler + "--c--\r\n",
         "couldn't read the scan: a multipart section has no parts (its boundary is missing or broken)"},
        {"bad base64",
         crlf({"Subject: s", "MIME-Version: 1.0", "Content-Type: image/jpeg", "Content-Transfer-Encoding: base64",
               ""}) + filler + "@@@@ this is not base64 @@@@\r\n",
         "couldn't read part of the scan: its base64 content is damaged"},
        {"sixty thousand nested multiparts", deep, "couldn't read the scan: its parts are nested too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.message.size(), graph::largeThreshold);
        Error err = graph::send(c.message, {"a@x.example"});
        EXPECT_TRUE(err.is(ErrorKind::unreadable));
        EXPECT_TRUE(graph::permanent(err));
        EXPECT_EQ(err.text(), c.text);
    }
    EXPECT_EQ(ms.count(MsRoute::createDraft), 0u);
}

// ---- the pure helpers ----

graph::mime::Header partHeader(const std::vector<std::string>& lines) {
    auto h = graph::mime::Header::parse(crlf(lines));
    return h ? std::move(*h) : graph::mime::Header();
}

TEST(PartInfo, FindsTypeAndACleanFileName) {
    struct Case {
        std::vector<std::string> header;
        const char* ctype;
        const char* name;
    };
    const Case cases[] = {
        {{"Content-Type: Application/PDF; name=\"from-type.pdf\"",
          "Content-Disposition: attachment; filename=\"from-disposition.pdf\""},
         "application/pdf", "from-disposition.pdf"},
        {{"Content-Type: application/pdf; name=\"from-type.pdf\""}, "application/pdf", "from-type.pdf"},
        {{"Content-Type: application/pdf", "Content-Disposition: attachment; filename*=UTF-8''%C3%BCber.pdf"},
         "application/pdf", "\xc3\xbc" "ber.pdf"},
        {{"Content-Type: image/tiff", "Content-Disposition: attachment; filename=\"=?utf-8?q?caf=C3=A9?=.tif\""},
         "image/tiff", "caf\xc3\xa9.tif"},
        // The strict parser refuses the unquoted space; the loose reading still finds the name.
        {{"Content-Type: application/pdf", "Content-Disposition: attachment; filename=\"Scan 01.pdf\" size=12"},
         "application/pdf", "Scan 01.pdf"},
        {{"Content-Type: application/pdf; name=My Scan.pdf"}, "application/pdf", "My Scan.pdf"},
        {{"Content-Type: Image/JPEG garbage here; name=x.jpg"}, "image/jpeg garbage here", "x.jpg"},
        {{"Content-Disposition: attachment; filename=\"a:b/c\\\\d*e?f<g>h|i.pdf\""}, "application/octet-stream",
         "a_b_c_d_e_f_g_h_i.pdf"},
        {{"Content-Type: application/pdf", "Content-Disposition: attachment; filename*=UTF-8''line%0Afeed%3A.pdf"},
         "application/pdf", "line_feed_.pdf"},
        {{"Content-Type: application/pdf", "Content-Disposition: attachment; filename=\"  padded.pdf  \""},
         "application/pdf", "padded.pdf"},
        {{}, "application/octet-stream", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.empty() ? "(empty)" : c.header.back());
        graph::PartInfo info = graph::partInfo(partHeader(c.header));
        EXPECT_EQ(info.ctype, c.ctype);
        EXPECT_EQ(info.name, c.name);
    }
}

TEST(LooseParam, ReadsWhatStrictParsersRefuse) {
    struct Case {
        const char* value;
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"attachment; FILENAME=\"Scan 01.pdf\" size=12", "filename", "Scan 01.pdf"},
        {"attachment; filename=plain.pdf; size=3", "filename", "plain.pdf"},
        {"attachment; filename=\"unterminated.pdf", "filename", "unterminated.pdf"},
        {"attachment; filename=  spaced.pdf  ", "filename", "spaced.pdf"},
        {"attachment; filename==?utf-8?B?w7xiZXIucGRm?=", "filename", "\xc3\xbc" "ber.pdf"},
        {"attachment; filename=\"=?iso-8859-1?q?caf=E9?= =?us-ascii?q?.pdf?=\"", "filename", "caf\xc3\xa9.pdf"},
        {"attachment; filename=\"=?koi8-r?q?=C1?=.pdf\"", "filename", "=?koi8-r?q?=C1?=.pdf"},  // not decoded
        {"attachment; filename=\"=?utf-8?q?bad=ZZ?=\"", "filename", "=?utf-8?q?bad=ZZ?="},
        {"application/pdf; name=x.pdf", "filename", ""},
        {"attachment; xfilename=a.pdf", "filename", "a.pdf"},  // the first occurrence, wherever it is
        {"", "filename", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(graph::looseParam(c.value, c.name), c.want);
    }
}

TEST(ExtFor, OwnTableThenTheSystemsMediaTypes) {
    struct Case {
        const char* type;
        const char* ext;
    };
    const Case cases[] = {
        {"image/jpeg", ".jpg"},     {"image/jpg", ".jpg"},        {"image/pjpeg", ".jpg"},
        {"image/tiff", ".tif"},     {"image/tif", ".tif"},        {"image/png", ".png"},
        {"application/pdf", ".pdf"}, {"APPLICATION/PDF", ".pdf"}, {"application/oxps", ".xps"},
        {"application/vnd.ms-xpsdocument", ".xps"}, {"text/plain", ".txt"}, {"text/html", ".html"},
        {"application/x-ferrovane-unknown", ".bin"}, {"", ".bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(graph::extFor(c.type), c.ext);
    }
    // The system's extensions for a type: the first in sorted order.
    EXPECT_EQ(graph::firstExtension({"mpga", "mpega", "mp1", "mp2", "mp3"}), ".mp1");
    EXPECT_EQ(graph::firstExtension({"zip"}), ".zip");
    EXPECT_EQ(graph::firstExtension({}), "");
    // Through the system's table where it lists them (/etc/mime.types, the registry).
    if (!platform::mediaTypeExtensions("image/gif").empty()) {
        EXPECT_EQ(graph::extFor("image/gif"), ".gif");
        EXPECT_EQ(graph::extFor("Image/GIF"), ".gif");
    }
    if (!platform::mediaTypeExtensions("application/zip").empty()) {
        EXPECT_EQ(graph::extFor("application/zip"), ".zip");
    }
}

}  // namespace
}  // namespace ferrovane::sendtest
