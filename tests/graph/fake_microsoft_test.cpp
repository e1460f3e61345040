// The fake Microsoft that the delivery tests rely on: its scripted replies, and that its
// built-in Graph refuses what the real one refuses (so a fault in our requests shows).

#include "support/fake_microsoft.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth_fixture.h"
#include "graph/http.h"

namespace ferrovane::authtest {
namespace {

using testing::FakeMicrosoft;
using testing::MsReply;
using testing::MsRoute;

class FakeTest : public ::testing::Test {
protected:
    graph::HttpResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                             std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer t"}}) {
        graph::HttpRequest request;
        request.method = method;
        request.url = path.rfind("http", 0) == 0 ? path : ms.base() + path;
        request.body = body;
        request.headers = std::move(headers);
        auto response = graph::httpClient(request);
        EXPECT_TRUE(response.has_value());
        return response.value_or(graph::HttpResponse{});
    }
    FakeMicrosoft ms;
};

TEST_F(FakeTest, QueuedRepliesComeFirstThenTheScriptThenTheBuiltInBehaviour) {
    ms.replySequence(MsRoute::me, {MsReply::graphError(503, "a", "first"), MsReply::graphError(500, "b", "second")});
    ms.reply(MsRoute::me, MsReply::json(200, {{"mail", "scripted@contoso.example"}}));
    EXPECT_EQ(send("GET", "/v1.0/me").status, 503);
    EXPECT_EQ(send("GET", "/v1.0/me").status, 500);
    EXPECT_NE(send("GET", "/v1.0/me").body.find("scripted@"), std::string::npos);
    EXPECT_NE(send("GET", "/v1.0/me").body.find("scripted@"), std::string::npos);
    ms.restoreDefault(MsRoute::me);
    EXPECT_NE(send("GET", "/v1.0/me?$select=mail").body.find("scanner@contoso.example"), std::string::npos);
    auto reqs = ms.requests(MsRoute::me);
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[4].target, "/v1.0/me?$select=mail");
    EXPECT_EQ(reqs[4].path, "/v1.0/me");
    EXPECT_EQ(send("GET", "/v1.0/nowhere").status, 404);
    EXPECT_EQ(ms.count(MsRoute::other), 1u);
}

TEST_F(FakeTest, GraphWantsABearerTokenAndSendMailWantsBase64MIME) {
    EXPECT_EQ(send("GET", "/v1.0/me", "", {}).status, 401);
    EXPECT_EQ(send("POST", "/v1.0/me/sendMail", "not base64!", {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}})
                  .status,
              400);
    EXPECT_EQ(send("POST", "/v1.0/me/sendMail", base64("Subject: x\r\n\r\nhi"),
                   {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}})
                  .status,
              400);
    EXPECT_EQ(send("POST", "/v1.0/me/sendMail", base64("Subject: x\r\n\r\nhi"),
                   {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}})
                  .status,
              202);
    EXPECT_EQ(ms.sentMime(), std::vector<std::string>{"Subject: x\r\n\r\nhi"});
    EXPECT_EQ(ms.requests(MsRoute::sendMail).back().mime, "Subject: x\r\n\r\nhi");
}

TEST_F(FakeTest, AnUploadSessionAssemblesItsChunksIntoTheDraft) {
    std::vector<std::pair<std::string, std::string>> json = {{"Authorization", "Bearer t"},
                                                             {"Content-Type", "application/json"}};
    auto created = send("POST", "/v1.0/me/messages", R"({"subject":"scan"})", json);
    ASSERT_EQ(created.status, 201);
    std::string id = nlohmann::json::parse(created.body)["id"];
    auto session = send("POST", "/v1.0/me/messages/" + id + "/attachments/createUploadSession",
                        R"({"AttachmentItem":{"attachmentType":"file","name":"scan.pdf","size":10,"contentType":"application/pdf"}})",
                        json);
    ASSERT_EQ(session.status, 201);
    std::string uploadURL = nlohmann::json::parse(session.body)["uploadUrl"];

    EXPECT_EQ(send("PUT", uploadURL, "01234", {{"Content-Range", "bytes 0-4/10"}, {"Authorization", "Bearer t"}}).status,
              401)
        << "the upload URL refuses a bearer token";
    EXPECT_EQ(send("PUT", uploadURL, "56789", {{"Content-Range", "bytes 5-9/10"}}).status, 416) << "out of order";
    EXPECT_EQ(send("PUT", uploadURL, "01234", {{"Content-Range", "bytes 0-4/10"}}).status, 200);
    EXPECT_EQ(send("PUT", uploadURL, "56789", {{"Content-Range", "bytes 5-9/10"}}).status, 201);
    EXPECT_EQ(send("POST", "/v1.0/me/messages/" + id + "/attachments",
                   R"({"@odata.type":"#microsoft.graph.fileAttachment","name":"b.txt","contentType":"text/plain","contentBytes":")" +
                       base64("small") + "\"}",
                   json)
                  .status,
              201);
    EXPECT_EQ(send("POST", "/v1.0/me/messages/" + id + "/send").status, 202);

    auto drafts = ms.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].message["subject"], "scan");
    EXPECT_TRUE(drafts[0].sent);
    ASSERT_EQ(drafts[0].attachments.size(), 2u);
    EXPECT_EQ(drafts[0].attachments[0].name, "scan.pdf");
    EXPECT_EQ(drafts[0].attachments[0].bytes, "0123456789");
    EXPECT_TRUE(drafts[0].attachments[0].uploaded);
    EXPECT_EQ(drafts[0].attachments[1].bytes, "small");

    EXPECT_EQ(send("DELETE", "/v1.0/me/messages/" + id).status, 204);
    EXPECT_TRUE(ms.drafts()[0].deleted);
    EXPECT_EQ(send("DELETE", "/v1.0/me/messages/" + id).status, 404);
}

TEST_F(FakeTest, WaitForSeesRequestsFromOtherThreads) {
    MsReply slow = MsReply::text(202, "", "");
    slow.delay = std::chrono::milliseconds(200);
    ms.reply(MsRoute::sendDraft, slow);
    std::thread caller([&] {
        for (int i = 0; i < 3; ++i) send("POST", "/v1.0/me/messages/x/send");
    });
    EXPECT_TRUE(ms.waitFor(MsRoute::sendDraft, 3));
    caller.join();
    EXPECT_FALSE(ms.waitFor(MsRoute::sendDraft, 4, std::chrono::milliseconds(50)));
}

TEST(FakeMicrosoftPort, ListensOnTheGivenPort) {
    int port;
    {
        FakeMicrosoft any;
        port = any.port();
        EXPECT_GT(port, 0);
    }
    FakeMicrosoft fixed(port);
    EXPECT_EQ(fixed.port(), port);
    EXPECT_EQ(fixed.base(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_THROW(FakeMicrosoft clash(port), std::runtime_error);
}

}  // namespace
}  // namespace ferrovane::authtest
