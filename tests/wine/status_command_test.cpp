// `Ferrovane.exe status` as an administrator or a management agent runs it: its report and
// its exit code with nothing running, with a console that isn't signed in yet, and working.
#include "wine/wine_fixture.h"

namespace ferrovane::testing::wine {
namespace {

class WineStatusCommandTest : public WineTest {
protected:
    Finished status(const std::vector<std::string>& args = {}) {
        std::vector<std::string> all{"status"};
        all.insert(all.end(), args.begin(), args.end());
        return runWine(shippedExe(), all);
    }
};

TEST_F(WineStatusCommandTest, ExitCodesAndReportsOfEachState) {
    Finished none = status();
    EXPECT_EQ(none.exitCode, 3) << none.out << none.err;
    EXPECT_EQ(none.out, crlf("Ferrovane isn't running on this PC: its setup page didn't answer. Start the "
                             "Ferrovane service, or reinstall.\n"));

    start();
    const std::string computer = statusDocument().value("computer", "");
    Finished setup = status();
    EXPECT_EQ(setup.exitCode, 2) << setup.out << setup.err;
    EXPECT_EQ(setup.out, crlf("Ferrovane 0.2.1 on " + computer +
                              ": Setup isn't finished\n"
                              "  ! Not signed in to Microsoft 365 yet, so scans can't be sent.\n"
                              "  Sends as              not signed in\n"
                              "  Microsoft app         built in\n"
                              "  Copier port           25\n"
                              "  Last scan received    none yet\n"
                              "  Last scan sent        none yet\n"
                              "  Waiting to send       0\n"
                              "  Failed                0\n"
                              "  Alerts                event log only\n"));

    signIn();
    Finished working = status();
    EXPECT_EQ(working.exitCode, 0) << working.out << working.err;
    EXPECT_EQ(working.out, crlf("Ferrovane 0.2.1 on " + computer +
                                ": Working\n"
                                "  Sends as              " + mailbox + "\n"
                                "  Microsoft app         built in\n"
                                "  Copier port           25\n"
                                "  Last scan received    none yet\n"
                                "  Last scan sent        none yet\n"
                                "  Waiting to send       0\n"
                                "  Failed                0\n"
                                "  Alerts                " + mailbox + "\n"));

    // The document as received, then a line break; the switch the Windows way.
    Finished json = status({"/json"});
    EXPECT_EQ(json.exitCode, 0);
    ASSERT_GE(json.out.size(), 5u);
    EXPECT_EQ(json.out.substr(json.out.size() - 5), "}\r\n\r\n");
    auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["health"]["state"], "ok");
    EXPECT_EQ(doc["account"], mailbox);
}

}  // namespace
}  // namespace ferrovane::testing::wine
