// Alerts from the running program: the health monitor's first pass reports a copier port
// that another program holds, on the webhook and in the system journal.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/process.h"
#include "support/webhook_receiver.h"

namespace ferrovane::testing {
namespace {

using namespace std::chrono_literals;

// Holds a TCP port on every IPv4 address, as another program listening there would.
class TakenPort {
public:
    // The constructor reports no failure itself, so callers check held(). SOCK_CLOEXEC keeps a
    // program started later from inheriting the socket and holding the port too.
    explicit TakenPort(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        // The checks run left to right and stop at the first failure, so held_ is true only once
        // the socket is really listening.
        held_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
    }
    ~TakenPort() {
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// The socket shows that journald is there to take records, and journalctl is needed to read them
// back.
bool journalRuns() {
    return std::filesystem::exists("/run/systemd/journal/socket") && std::filesystem::exists("/usr/bin/journalctl");
}

TEST(HealthAlertTest, PortTakenPostsTheListenAlert) {
    // Taken before the console starts, so the port is already busy when it first tries to listen.
    TakenPort taken(2525);
    ASSERT_TRUE(taken.held());
    WebhookReceiver hook;
    TempDir root;
    const std::string secret = "/hooks/s3cr3tKEY";
    writeFile(root.path() / "ferrovane" / "config.json",
              nlohmann::json{{"port", 2525}, {"webhook", hook.url(secret)}}.dump());

    // ProgramData points at the temporary root, so the console reads the config written above and
    // logs beside it.
    Child child({binaryPath(), "console"}, {{"NOTIFY_SOCKET", "<unset>"}, {"ProgramData", root.str()}});
    ASSERT_TRUE(hook.waitFor(1, 30s)) << readFile(root.path() / "ferrovane" / "log.txt");
    WebhookRequest got = hook.requests()[0];
    EXPECT_EQ(got.path, secret);
    EXPECT_EQ(got.contentType, "application/json");
    // With exceptions off, a body that isn't JSON gives a discarded value, which the is_object()
    // check turns into a readable failure.
    auto payload = nlohmann::json::parse(got.body, nullptr, false);
    ASSERT_TRUE(payload.is_object()) << got.body;
    EXPECT_EQ(payload["kind"], "listen");
    EXPECT_EQ(payload["event_id"], 40);
    EXPECT_EQ(payload["level"], "error");
    EXPECT_EQ(payload["title"], "not receiving scans from copiers");
    std::string message = payload["message"];
    EXPECT_EQ(message, "Ferrovane on " + payload["computer"].get<std::string>() +
                           ": Not receiving scans from copiers: port 2525 is already in use on this PC.");
    // Polled, because the log line may land after the webhook request has arrived.
    EXPECT_TRUE(eventually([&] {
        return readFile(root.path() / "ferrovane" / "log.txt").find("Alert: " + message) != std::string::npos;
    }));
    // A taken port is reported but doesn't end the program.
    EXPECT_TRUE(child.running());

    if (journalRuns()) {
        std::string pid = std::to_string(child.pid());
        auto recorded = [&] {
            // Filtering on the process id keeps out alerts recorded by other runs on the same
            // machine.
            Finished f = runProgram({"/usr/bin/journalctl", "--no-pager", "-o", "json", "_PID=" + pid,
                                     "FERROVANE_EVENT_ID=40"});
            return f.out;
        };
        EXPECT_TRUE(eventually([&] { return !recorded().empty(); }, 20s));
        std::string line = recorded();
        // journalctl writes one JSON object per line, so only the first record is parsed.
        auto record = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
        // Journal fields arrive as strings, and 3 is the syslog priority for an error.
        EXPECT_EQ(record.value("PRIORITY", ""), "3");
        EXPECT_EQ(record.value("SYSLOG_IDENTIFIER", ""), "Ferrovane");
        EXPECT_EQ(record.value("MESSAGE", ""), message);
    } else {
        std::printf("No journal runs here: the journal record is not checked.\n");
    }

    // The webhook address carries the hook's key: never in the log.
    EXPECT_EQ(readFile(root.path() / "ferrovane" / "log.txt").find("s3cr3tKEY"), std::string::npos);
}

}  // namespace
}  // namespace ferrovane::testing
