// The setup page of Ferrovane.exe on a PC with an office network: it answers on the loopback
// address only, its status document tells the truth before and after the sign-in, and what
// it saves is there after a restart.
#include "platform/platform.h"
#include "wine/wine_fixture.h"

namespace ferrovane::testing::wine {
namespace {

class WineSetupPageTest : public WineTest {
protected:
    // The PC's office network: a link that is up, with a private address and one that is not.
    void SetUp() override {
        WineTest::SetUp();
        ASSERT_EQ(runProgram({"/usr/sbin/ip", "link", "add", "office0", "type", "veth", "peer", "name", "office1"})
                      .exitCode,
                  0);
        for (const auto& cidr : {"192.168.1.20/24", "100.64.0.1/10"}) {
            ASSERT_EQ(runProgram({"/usr/sbin/ip", "addr", "add", cidr, "dev", "office0"}).exitCode, 0) << cidr;
        }
        for (const auto& link : {"office0", "office1"}) {
            ASSERT_EQ(runProgram({"/usr/sbin/ip", "link", "set", link, "up"}).exitCode, 0) << link;
        }
    }
};

TEST_F(WineSetupPageTest, AnswersOnLoopbackWithItsStatusDocument) {
    start();

    HttpReply page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Ferrovane setup</title>"), std::string::npos);
    // Not on the office network: curl's "couldn't connect".
    Finished outside = runProgram({curlPath, "-s", "--max-time", "30", "http://192.168.1.20:2526/api/status"});
    EXPECT_EQ(outside.exitCode, 7) << outside.out;

    auto doc = statusDocument();
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, statusKeys);
    EXPECT_EQ(doc["version"], "0.2.1");
    EXPECT_EQ(doc["ready"], true);
    EXPECT_EQ(doc["computer"], platform::hostname());  // Wine's computer is Linux's host
    EXPECT_EQ(doc["addresses"], nlohmann::json({"192.168.1.20"}));
    EXPECT_EQ(doc["port"], 25);
    EXPECT_EQ(doc["listening"], true);
    EXPECT_EQ(doc["listen_err"], "");
    EXPECT_EQ(doc["accept_tls"], false);
    EXPECT_EQ(doc["account"], "");
    EXPECT_EQ(doc["alert_to"], "");
    EXPECT_EQ(doc["queue"], 0);
    EXPECT_EQ(doc["failed"], 0);
    EXPECT_EQ(doc["failed_dir"], "C:\\ProgramData\\Ferrovane\\failed");
    EXPECT_TRUE(doc["last_received"].is_null());
    EXPECT_TRUE(doc["last_sent"].is_null());
    EXPECT_TRUE(doc["login"].is_null());
    EXPECT_TRUE(doc["size_error"].is_null());
    EXPECT_EQ(doc["health"]["state"], "setup");
    ASSERT_EQ(doc["health"]["problems"].size(), 1u);
    EXPECT_EQ(doc["health"]["problems"][0]["text"], "Not signed in to Microsoft 365 yet, so scans can't be sent.");
    ASSERT_FALSE(doc["events"].empty());
    EXPECT_EQ(doc["events"][0]["text"], "Listening for the copier on port 25");

    signIn();
    doc = statusDocument();
    EXPECT_EQ(doc["account"], mailbox);
    EXPECT_EQ(doc["alert_to"], mailbox);
    EXPECT_EQ(doc["sign_in_error"], "");
    EXPECT_EQ(doc["health"]["state"], "ok");
    EXPECT_EQ(doc["health"]["summary"], "Working");
    EXPECT_TRUE(doc["health"]["problems"].empty());

    // A setting saved on the page outlives the program, and so does the protected sign-in.
    HttpReply moved = action("/api/port", "{\"port\": 587}");
    ASSERT_EQ(moved.status, 200) << moved.raw;
    kill9();
    start();
    doc = statusDocument();
    EXPECT_EQ(doc["port"], 587);
    EXPECT_EQ(doc["account"], mailbox);
    EXPECT_EQ(doc["health"]["state"], "ok") << doc.dump(2);
}

}  // namespace
}  // namespace ferrovane::testing::wine
