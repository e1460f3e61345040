// A copier's scan through Ferrovane.exe: taken from the office network only, kept in the queue
// as it came, sent to Microsoft with its header rewritten; neither an openssl.cnf someone
// planted on the PC nor a config.json brought over from Linux gets in the way of that promise.
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>

#include "support/planted_sign_in.h"
#include "support/netns.h"
#include "wine/wine_fixture.h"

namespace ferrovane::testing::wine {
namespace {

// The lines of a message's header that start with `name` and a colon.
std::vector<std::string> fields(const std::string& mime, const std::string& name) {
    std::vector<std::string> out;
    size_t blank = mime.find("\r\n\r\n");
    std::string head = blank == std::string::npos ? mime : mime.substr(0, blank + 2);
    for (size_t at = 0; at < head.size();) {
        size_t end = std::min(head.find("\r\n", at), head.size());
        std::string line = head.substr(at, end - at);
        if (strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0) out.push_back(line);
        at = end + 2;
    }
    return out;
}

class WineScanTest : public WineTest {};

TEST_F(WineScanTest, AScanIsQueuedAsItCameAndReachesMicrosoftRewritten) {
    start({}, senderTick);
    signIn();
    // Microsoft's first answer is "try again later", so the scan waits in the queue.
    ms->replyOnce(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try again later"));
    // As copiers write it: a bare From, a Sender and a Return-Path of their own, and a second
    // recipient that only the envelope names.
    const std::string scan =
        "From: copier@office.example\r\n"
        "Sender: copier@office.example\r\n"
        "Return-Path: <copier@office.example>\r\n"
        "To: boss@contoso.example\r\n"
        "Subject: Scan from the second floor\r\n"
        "\r\n"
        "scan-body-7f3a the pages\r\n";
    // swaks ends the data with CR LF itself.
    Finished sent = swaks(
        {"--to", "boss@contoso.example,desk@contoso.example", "--data", scan.substr(0, scan.size() - 2)});
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    ASSERT_NE(sent.out.find("<-  " + queuedReply), std::string::npos) << sent.out;

    ASSERT_TRUE(ms->waitFor(MsRoute::sendMail, 1)) << log();
    auto waiting = queued();
    ASSERT_EQ(waiting.size(), 1u) << log();
    EXPECT_EQ(waiting.begin()->second, scan);

    ASSERT_TRUE(eventually([&] { return delivered("scan-body-7f3a").size() == 1 && filesIn("queue") == 0; }, 60s))
        << log();
    std::string mime = delivered("scan-body-7f3a")[0];
    EXPECT_EQ(fields(mime, "From"), std::vector<std::string>{"From: Scanner <" + mailbox + ">"}) << mime;
    EXPECT_TRUE(fields(mime, "Sender").empty()) << mime;
    EXPECT_TRUE(fields(mime, "Return-Path").empty()) << mime;
    EXPECT_EQ(fields(mime, "To"), std::vector<std::string>{"To: boss@contoso.example"}) << mime;
    EXPECT_EQ(fields(mime, "Bcc"), std::vector<std::string>{"Bcc: desk@contoso.example"}) << mime;
    EXPECT_NE(mime.find("scan-body-7f3a the pages"), std::string::npos) << mime;
    EXPECT_EQ(logCount("Sent a scan to boss@contoso.example, desk@contoso.example"), 1u) << log();
    EXPECT_EQ(filesIn("failed"), 0u);
}

TEST_F(WineScanTest, ACopierOutsideTheLocalNetworkIsRefused) {
    ASSERT_TRUE(addLoopbackAddress("100.64.0.1/32"));
    start();
    Finished outside = swaks({"--local-interface", "100.64.0.1", "--to", "boss@contoso.example"});
    EXPECT_NE(outside.exitCode, 0);
    EXPECT_NE(outside.out.find("<** 554 5.0.0 Ferrovane only accepts mail from the local network"), std::string::npos)
        << outside.out;
    EXPECT_TRUE(eventually([&] { return logCount("Refused a connection from 100.64.0.1 (not on this network)") == 1; }))
        << log();
    EXPECT_EQ(filesIn("queue"), 0u);
}

// Every place a static OpenSSL could look for its configuration on this PC: the folder compiled
// in (inside the program folder) and the usual default on the current drive.
TEST_F(WineScanTest, APlantedOpensslConfigChangesNothing) {
    // Microsoft speaks TLS 1.2 at most; the planted file asks for 1.3 at least.
    startMicrosoft(TLS1_2_VERSION);
    const std::string config =
        "openssl_conf = planted\n"
        "[planted]\n"
        "ssl_conf = planted_ssl\n"
        "[planted_ssl]\n"
        "system_default = planted_defaults\n"
        "[planted_defaults]\n"
        "MinProtocol = TLSv1.3\n";
    const fs::path drive = prefix() / "drive_c";
    const fs::path places[] = {drive / "Program Files" / "Ferrovane" / "ssl" / "openssl.cnf",
                               drive / "usr" / "local" / "ssl" / "openssl.cnf"};
    for (const fs::path& place : places) {
        fs::create_directories(place.parent_path());
        writeFile(place, config);
    }
    // The file does break TLS with Microsoft where OpenSSL reads it.
    Finished linux = runProgram({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:18443"},
                                {{"OPENSSL_CONF", places[1].string()}}, "", 30s);
    ASSERT_NE(linux.exitCode, 0) << linux.out << linux.err;

    // C: the current drive, as for a program started from C:\.
    const fs::path linuxFolder = fs::current_path();
    fs::current_path(drive);
    start({}, {{"OPENSSL_CONF", windowsPath(places[1])}});
    fs::current_path(linuxFolder);
    signIn();
    Finished sent = swaks({"--to", "boss@contoso.example", "--body", "scan-body-5c1e"});
    ASSERT_NE(sent.out.find("<-  " + queuedReply), std::string::npos) << sent.out;
    EXPECT_TRUE(eventually([&] { return delivered("scan-body-5c1e").size() == 1; }, 60s)) << log();
    std::error_code ec;
    fs::remove_all(drive / "usr", ec);
    fs::remove_all(drive / "Program Files" / "Ferrovane", ec);
}

// Data protection on Windows is the computer's own: a sign-in stored by the Linux edition
// can't be read, and the scans wait until someone signs in again.
TEST_F(WineScanTest, ASignInBroughtOverFromLinuxAsksForANewSignIn) {
    {
        DataFolder linuxData;
        store::loadConfig();
        ASSERT_FALSE(plantSignIn(mailbox));
        fs::create_directories(data());
        fs::copy_file(linuxData.data() / "config.json", data() / "config.json");
    }
    start({}, senderTick);
    Finished sent = swaks({"--to", "boss@contoso.example", "--body", "scan-body-9d20"});
    ASSERT_NE(sent.out.find("<-  " + queuedReply), std::string::npos) << sent.out;
    const std::string signInAgain =
        "The stored Microsoft 365 sign-in can't be read on this PC. Sign in again on the setup page.";
    ASSERT_TRUE(eventually([&] { return statusDocument().value("sign_in_error", "") == signInAgain; }, 60s))
        << statusDocument().dump(2) << log();
    EXPECT_EQ(filesIn("queue"), 2u);  // the scan and its record
    EXPECT_TRUE(ms->requests(MsRoute::sendMail).empty());

    signIn();
    EXPECT_TRUE(eventually([&] { return delivered("scan-body-9d20").size() == 1 && filesIn("queue") == 0; }, 60s))
        << log();
}

}  // namespace
}  // namespace ferrovane::testing::wine
