// A second Ferrovane on the same data folder, as when somebody runs the console beside the
// service: it says so in the log and leaves the queue, the sending and the alerts to the
// first one, which goes on as before.
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "e2e/faults_fixture.h"
#include "support/webhook_receiver.h"

namespace ferrovane::testing {
namespace {

class SecondInstanceTest : public FaultsTest {};

TEST_F(SecondInstanceTest, LeavesTheQueueTheSendingAndTheAlertsToTheFirst) {
    prepare();
    WebhookReceiver hook;
    store::updateConfig([&](store::Config& c) { c.Webhook = hook.url(); });
    // Microsoft holds the first delivery until the second one is up.
    auto release = std::make_shared<std::atomic<bool>>(false);
    ms->handle(MsRoute::sendMail, [release](const MsRequest&) {
        for (int i = 0; i < 3000 && !*release; i++) std::this_thread::sleep_for(20ms);
        return MsReply::text(202, "");
    });
    start();
    ASSERT_EQ(scan(scanText("one-copy-only-91c2")), queuedReply);
    ASSERT_TRUE(ms->waitFor(MsRoute::sendMail, 1, 60s)) << log();
    // A scan the first one has named but not yet recorded: no clean-up may take it.
    const std::string comingIn = "1700000000000000000-999999.eml";
    writeFile(data() / "queue" / comingIn, scanText("being-recorded-0b7e"));

    Child second({FERROVANE_FAKEMS_BINARY, "console"},
                 {{"NOTIFY_SOCKET", "<unset>"}, {"ProgramData", folder.root().string()}});
    ASSERT_TRUE(eventually([&] { return logCount("Setup page stopped: ") == 1; }, 60s)) << log() << second.err();
    EXPECT_EQ(logCount("Another Ferrovane is already running with the data folder " + data().string() +
                       ", so this one won't send scans, clean up the queue or raise alerts. Stop one of the two."),
              1u)
        << log();
    EXPECT_EQ(logCount("Couldn't listen for the copier: port 25 is already in use on this PC."), 1u) << log();
    second.signal(SIGTERM);
    Finished done = second.wait(30s);
    EXPECT_EQ(done.exitCode, 0) << done.err;

    *release = true;
    ASSERT_TRUE(eventually([&] { return recordOf("one-copy-only-91c2").is_null(); }, 60s)) << log();
    EXPECT_EQ(ms->count(MsRoute::sendMail), 1u);
    EXPECT_TRUE(fs::exists(data() / "queue" / comingIn)) << log();
    EXPECT_TRUE(hook.requests().empty()) << hook.requests()[0].body;
    EXPECT_EQ(logCount("Removed "), 0u) << log();

    // The first one still takes and sends scans.
    ms->restoreDefault(MsRoute::sendMail);
    EXPECT_EQ(scan(scanText("after-the-second-5d3a")), queuedReply);
    EXPECT_TRUE(eventually([&] { return delivered("after-the-second-5d3a") == 1; }, 60s)) << log();
}

}  // namespace
}  // namespace ferrovane::testing
