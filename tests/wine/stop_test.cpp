// Ferrovane.exe ended while copiers send: with Ctrl+C in its console it answers the scan on the
// wire and ends cleanly; ended at once (TerminateProcess, a power cut) it loses no scan it
// acknowledged, and sends them after the next start.
#include <csignal>
#include <cstdio>
#include <set>

#include "support/smtp_client.h"
#include "wine/wine_fixture.h"

namespace ferrovane::testing::wine {
namespace {

// True when nothing takes copiers' connections on 127.0.0.1:25 any more.
bool copierPortClosed() { return !SmtpClient("127.0.0.1", 25).ok(); }

// Copiers sending one scan after another over three connections at a time, until Ferrovane is
// gone; prints "acked MARKER" for each scan answered 250.
const std::string copiers = R"(
import smtplib, sys, threading
said = threading.Lock()
def copier(n):
    for i in range(100000):
        marker = "kill-%d-%05d" % (n, i)
        try:
            with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
                s.sendmail("copier@office.example", ["boss@contoso.example"],
                           "Subject: %s\r\n\r\n%s the pages\r\n" % (marker, marker))
                with said:
                    sys.stdout.write("acked %s\n" % marker)
                    sys.stdout.flush()
        except Exception:
            return
threads = [threading.Thread(target=copier, args=(n,)) for n in range(3)]
for t in threads: t.start()
for t in threads: t.join()
)";

class WineStopTest : public WineTest {};

TEST_F(WineStopTest, CtrlCAnswersTheScanOnTheWireAndEndsCleanly) {
    start(wineCommand(promptExe(), {windowsPath(fakeMsExe()), "console"}));
    signIn();
    SmtpClient c("127.0.0.1", 25);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.reply(), copierGreeting);
    EXPECT_EQ(c.cmd("EHLO MFP-3F").substr(0, 4), "250-");
    EXPECT_EQ(c.cmd("MAIL FROM:<copier@office.example>").substr(0, 3), "250");
    EXPECT_EQ(c.cmd("RCPT TO:<boss@contoso.example>").substr(0, 3), "250");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    ASSERT_TRUE(c.send("Subject: half way\r\n\r\nfirst half\r\n"));

    program->signal(SIGINT);  // typed into the prompt's console
    ASSERT_TRUE(eventually(copierPortClosed, 30s)) << log();
    ASSERT_TRUE(c.send("second half\r\n.\r\n"));
    // The scan is taken (250) when the stop leaves it the time, and then the copier hears 421.
    std::string answer = c.reply();
    const bool acknowledged = answer == queuedReply + "\r\n";
    if (acknowledged) answer = c.reply();
    EXPECT_EQ(answer, "421 4.3.2 Service shutting down, try again later\r\n");
    EXPECT_TRUE(c.closedByServer());

    Finished done = program->wait(30s);
    EXPECT_FALSE(done.timedOut) << "it did not stop";
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_EQ(logCount("Ferrovane stopped"), 1u) << log();
    // Acknowledged means kept: in the queue with its record, or already with Microsoft.
    auto waiting = queued();
    EXPECT_EQ(filesIn("queue"), 2 * waiting.size());
    bool kept = !delivered("second half").empty();
    for (const auto& [name, eml] : waiting) kept = kept || eml == "Subject: half way\r\n\r\nfirst half\r\nsecond half\r\n";
    EXPECT_EQ(kept, acknowledged) << log();
    std::printf("the scan on the wire was %s\n", acknowledged ? "taken (250, then 421)" : "refused (421)");
    program.reset();
}

TEST_F(WineStopTest, EndedAtOnceDuringIntakeItLosesNoAcknowledgedScan) {
    // Microsoft is down: what was acknowledged can only be in the queue.
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Try again later"));
    start({}, senderTick);
    signIn();
    Child sending({pythonPath, "-c", copiers});
    auto acked = [&] { return countOf(sending.out(), "acked "); };
    ASSERT_TRUE(eventually([&] { return acked() >= 15; }, 120s)) << sending.err() << log();
    kill9();
    EXPECT_TRUE(eventually(copierPortClosed, 30s));
    Finished copiersDone = sending.wait(120s);
    ASSERT_FALSE(copiersDone.timedOut);

    std::set<std::string> markers;
    for (size_t at = copiersDone.out.find("acked "); at != std::string::npos;
         at = copiersDone.out.find("acked ", at + 1)) {
        markers.insert(copiersDone.out.substr(at + 6, std::string("kill-0-00000").size()));
    }
    auto waiting = queued();
    for (const auto& marker : markers) {
        bool kept = false;
        for (const auto& [name, eml] : waiting) {
            if (eml == "Subject: " + marker + "\r\n\r\n" + marker + " the pages\r\n") {
                kept = fs::exists(data() / "queue" / (name + ".json"));
            }
        }
        EXPECT_TRUE(kept) << marker << " was acknowledged but isn't in the queue with its record";
    }

    // The next start sends them all.
    ms->restoreDefault(MsRoute::sendMail);
    start({}, senderTick);
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& marker : markers) {
                if (delivered(marker + " the pages").empty()) return false;
            }
            return filesIn("queue") == 0;
        },
        120s))
        << log();
    EXPECT_EQ(filesIn("failed"), 0u);
    std::printf("%zu scans acknowledged before the kill, all kept and sent\n", markers.size());
}

}  // namespace
}  // namespace ferrovane::testing::wine
