// `ferrovane status` against a running service in each health state, and against nothing
// or the wrong program on the setup port.
#include "platform/platform.h"
#include "setup_server_fixture.h"
#include "support/webhook_receiver.h"

namespace ferrovane::testing {
namespace {

TEST_F(SetupServerTest, StatusCommandReportsEachHealthStateWithItsExitCode) {
    start();

    // Signed out: setup isn't finished, exit 2.
    Finished setup = status();
    EXPECT_EQ(setup.exitCode, 2) << setup.out << setup.err;
    EXPECT_EQ(setup.out, "Ferrovane 0.2.1 on " + platform::hostname() +
                             ": Setup isn't finished\n"
                             "  ! Not signed in to Microsoft 365 yet, so scans can't be sent.\n"
                             "  Sends as              not signed in\n"
                             "  Microsoft app         built in\n"
                             "  Copier port           25\n"
                             "  Last scan received    none yet\n"
                             "  Last scan sent        none yet\n"
                             "  Waiting to send       0\n"
                             "  Failed                0\n"
                             "  Alerts                event log only\n");

    // Signed in through the browser: working, exit 0.
    HttpReply url = action("/api/login");
    std::string authorize = url.json().value("auth_url", "");
    HttpReply page = request({"GET", authorize.substr(ms->base().size()), {}, std::nullopt, ms->base()});
    std::string back = page.header("Location").substr(std::string("http://localhost:2526").size());
    ASSERT_EQ(request({"GET", back, {"Host: localhost:2526"}}).status, 303);
    ASSERT_EQ(action("/api/alerts", "{\"webhook\":\"https://hooks.example/x\"}").status, 200);
    Finished ok = status();
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "Ferrovane 0.2.1 on " + platform::hostname() +
                          ": Working\n"
                          "  Sends as              " + mailbox + "\n"
                          "  Microsoft app         built in\n"
                          "  Copier port           25\n"
                          "  Last scan received    none yet\n"
                          "  Last scan sent        none yet\n"
                          "  Waiting to send       0\n"
                          "  Failed                0\n"
                          "  Alerts                " + mailbox + ", webhook\n");

    // A scan that Microsoft refuses for good: a failure to look at, exit 1.
    ms->reply(MsRoute::sendMail, MsReply::graphError(400, "ErrorInvalidRecipients", "The recipient is invalid."));
    Finished sent = runProgram({pythonPath, "-c", R"PY(
import smtplib
with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
    s.sendmail("copier@office.example", ["someone@contoso.example"], "Subject: scan\r\n\r\nbody\r\n")
)PY"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    ASSERT_TRUE(eventually([&] { return filesIn("failed", ".eml") == 1; }, 60s)) << log();
    Finished warn = status({"/json"});
    EXPECT_EQ(warn.exitCode, 1) << warn.out;
    ASSERT_GE(warn.out.size(), 3u);
    EXPECT_EQ(warn.out.substr(warn.out.size() - 3), "}\n\n");  // the body as received, then a line break
    auto doc = nlohmann::json::parse(warn.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << warn.out;
    EXPECT_EQ(doc["health"]["state"], "warn");
    Finished warnText = status({"--JSON-not", "extra"});
    EXPECT_EQ(warnText.exitCode, 1);
    EXPECT_NE(warnText.out.find(": Working, but needs a look\n  ! A scan couldn't be delivered ("), std::string::npos)
        << warnText.out;
    EXPECT_NE(warnText.out.find("\n  Last scan received    "), std::string::npos);
    EXPECT_NE(warnText.out.find(" from 127.0.0.1\n"), std::string::npos) << warnText.out;
    EXPECT_NE(warnText.out.find("\n  Failed                1\n"), std::string::npos);
    EXPECT_EQ(status({"--json"}).exitCode, 1);
}

TEST_F(SetupServerTest, StatusCommandWithNothingOrAnotherProgramOnThePort) {
    Finished none = status();
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_EQ(none.out, "Ferrovane isn't running on this PC: its setup page didn't answer. Start the Ferrovane "
                        "service, or reinstall.\n");

    // Another program answers 404; then one that accepts but never answers.
    Child other({pythonPath, "-c", R"PY(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_error(404)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", 2526), H).serve_forever()
)PY"});
    ASSERT_TRUE(eventually([&] { return get("/api/status").status == 404; }, 30s));
    Finished notFound = status();
    EXPECT_EQ(notFound.exitCode, 3);
    EXPECT_EQ(notFound.out, "Ferrovane's setup page answered 404 Not Found; it may be starting up. Try again in a "
                            "minute.\n");
    other.signal(SIGKILL);
    other.wait();

    Child silent({pythonPath, "-c", R"PY(
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 2526))
s.listen(5)
print("listening", flush=True)
conns = []
while True:
    c, _ = s.accept()
    conns.append(c)
)PY"});
    ASSERT_TRUE(eventually([&] { return silent.out().find("listening") != std::string::npos; }, 30s));
    Finished hung = status();
    EXPECT_EQ(hung.exitCode, 3);
    EXPECT_EQ(hung.out, none.out);
    // Bounded by the command's own 5-second limit, well inside the runner's.
    EXPECT_FALSE(hung.timedOut);
}

// A management agent's proxy settings don't lead the command astray: it asks the service on
// this PC directly, whether the proxy refuses or would answer in the service's place.
TEST_F(SetupServerTest, StatusCommandIgnoresTheCallersProxy) {
    start();
    Finished direct = status({}, {{"http_proxy", "<unset>"}, {"HTTP_PROXY", "<unset>"}, {"all_proxy", "<unset>"},
                                  {"ALL_PROXY", "<unset>"}, {"no_proxy", "<unset>"}, {"NO_PROXY", "<unset>"}});
    ASSERT_EQ(direct.exitCode, 2) << direct.out << direct.err;  // signed out: setup isn't finished

    WebhookReceiver proxy;  // answers 200 with a document of its own, and records what it saw
    const std::string refusing = "http://127.0.0.1:9";
    for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        for (const std::string& address : {proxy.url(""), refusing}) {
            SCOPED_TRACE(variable + ("=" + address));
            Finished r = status({}, {{variable, address}, {"no_proxy", "<unset>"}, {"NO_PROXY", "<unset>"}});
            EXPECT_EQ(r.exitCode, direct.exitCode) << r.out << r.err;
            EXPECT_EQ(r.out, direct.out);
        }
    }
    EXPECT_EQ(proxy.requests().size(), 0u);
}

// Another program holds the setup port: the service logs why the page stopped and goes on
// receiving scans.
TEST_F(SetupServerTest, ASetupPortInUseIsLoggedAndTheServiceGoesOn) {
    Child holder({pythonPath, "-c", R"PY(
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 2526))
s.listen(5)
print("listening", flush=True)
time.sleep(600)
)PY"});
    ASSERT_TRUE(eventually([&] { return holder.out().find("listening") != std::string::npos; }, 30s));
    service = std::make_unique<Child>(std::vector<std::string>{FERROVANE_FAKEMS_BINARY, "console"},
                                      std::map<std::string, std::string>{{"NOTIFY_SOCKET", "<unset>"},
                                                                         {"ProgramData", folder.root().string()}});
    ASSERT_TRUE(eventually([&] { return logCount("Setup page stopped: ") == 1; }, 60s)) << log();
    EXPECT_NE(log().find("Setup page stopped: couldn't listen on 127.0.0.1 port 2526; free that port and restart "
                         "Ferrovane: Address already in use"), std::string::npos) << log();
    ASSERT_TRUE(eventually([&] { return logCount("Listening for the copier on port 25") == 1; }, 30s)) << log();
    EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace ferrovane::testing
