#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/runloop.h"
#include "common/process.h"
#include "graph/endpoints.h"
#include "graph/send.h"
#include "platform/proxy.h"
#include "relay/sender.h"
#include "graph/tokens.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"
#include "support/fake_microsoft.h"
#include "support/files.h"

#include <fstream>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#endif

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::DataFolder;
using ferrovane::testing::eventually;
using ferrovane::testing::readFile;
using ferrovane::testing::writeFile;
namespace fs = std::filesystem;

// Threads of this process now: from /proc on Linux, from a snapshot of the system's threads on Windows.
#ifdef _WIN32
int threadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) count++;
    }
    CloseHandle(snapshot);
    return count;
}
#else
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}
#endif

bool logged(const std::string& text) {
    for (const auto& e : store::recentEvents()) {
        if (e.Text == text) return true;
    }
    return false;
}

// A copier listener that takes no port, so run can start anywhere.
class IdleServer : public relay::CopierServer {
public:
    void serve() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_; });
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

// run starts the sender: a scan queued before the start goes out without any wake-up, and a
// stop ends the sender with run.
TEST(RunSenderTest, RunDeliversTheQueueAndStopsTheSender) {
    DataFolder data;
    store::resetConfigForTest();
    store::resetLogForTest();
    setListenSMTPForTest([](int) -> Result<std::unique_ptr<relay::CopierServer>> {
        return std::unique_ptr<relay::CopierServer>(new IdleServer());
    });
    // No setup server on the machine's port 2526 for this run.
    setServeUIForTest([] { return Error("not served in this test"); });
    std::atomic<int> sent = 0;
    std::atomic<bool> stopped = false;
    graph::setSendForTest([&](const std::string&, const std::vector<std::string>&) {
        sent++;
        return Error();
    });

    store::loadConfig();
    ASSERT_FALSE(relay::enqueue("Subject: scan\r\n\r\nbody\r\n", {"desk@example.com"}));
    // A message whose record was never written: its copier was never told it arrived.
    fs::path orphan = fs::path(relay::queueDir()) / "1700000000000000000-000009.eml";
    writeFile(orphan, "half a scan");

    StopSignal stop;
    std::thread runner([&] {
        run(stop);
        stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return sent.load() == 1 && relay::queueInfo().Count == 0; }, 30s));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(logged("Removed 1700000000000000000-000009.eml from the queue: the copier was never told it arrived"));

    stop.close();
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 30s));
    runner.join();

    // run has joined the sender, so a scan queued after the stop is left for the next start
    // whatever happens now.
    ASSERT_FALSE(relay::enqueue("Subject: later\r\n\r\nbody\r\n", {"desk@example.com"}));
    kick();
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(relay::queueInfo().Count, 1);

    graph::setSendForTest({});
    setListenSMTPForTest({});
    setServeUIForTest({});
}

// A stop during a delivery cuts the request short: run returns within the stop limit with
// the sender ended (joined, not left running), and the scan stays queued as it was.
TEST(RunSenderTest, AStopCutsTheDeliveryInFlightShort) {
    DataFolder data;
    testing::FakeMicrosoft ms;
    store::resetConfigForTest();
    store::resetLogForTest();
    graph::setEndpointsForTest(ms.base(), ms.base());
    graph::setAppIDForTest("00000000-test-app");
    setListenSMTPForTest([](int) -> Result<std::unique_ptr<relay::CopierServer>> {
        return std::unique_ptr<relay::CopierServer>(new IdleServer());
    });
    // The setup server is left to end with the process: here it ends at once.
    setServeUIForTest([] { return Error("not served in this test"); });
    store::loadConfig();
    graph::tokenResp tokens;
    tokens.AccessToken = "access";
    tokens.RefreshToken = "refresh";
    tokens.ExpiresIn = 3600;
    ASSERT_FALSE(graph::saveTokens(tokens));
    store::updateConfig([](store::Config& c) { c.Account = "scanner@contoso.example"; });
    // Graph takes far longer than any stop may wait.
    ms.reply(testing::MsRoute::sendMail, testing::MsReply::json(202, nlohmann::json::object(), std::chrono::minutes(5)));
    ASSERT_FALSE(relay::enqueue("Subject: scan\r\n\r\nbody\r\n", {"desk@example.com"}));
    std::string name;
    for (const auto& e : fs::directory_iterator(relay::queueDir())) {
        if (e.path().extension() == ".json") name = e.path().string();
    }
    std::string record = readFile(name);

    // Windows' proxy settings (read for every request to Microsoft) start threads of their own
    // that stay: they are running before the count.
    (void)platform::systemProxy();
    int before = threadCount();
    std::atomic<bool> stopped = false;
    StopSignal stop;
    std::thread runner([&] {
        run(stop);
        stopped = true;
    });
    ASSERT_TRUE(ms.waitFor(testing::MsRoute::sendMail, 1));
    stop.close();
    // Execute waits 10 seconds for run.
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 10s));
    runner.join();

    // The sender's workers stay for the next pass, idle.
    EXPECT_TRUE(eventually([&] { return threadCount() == before + relay::sendWorkers().threads(); }, 10s))
        << "everything run started has ended: " << threadCount() << " threads now, " << before << " before, "
        << relay::sendWorkers().threads() << " send workers";
    EXPECT_EQ(relay::sendWorkers().busy(), 0);
    EXPECT_EQ(readFile(name), record) << "the scan stays queued as it was";
    EXPECT_TRUE(fs::exists(fs::path(name).replace_extension(".eml")));
    auto events = store::recentEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().Text, "Ferrovane stopped");
    for (const auto& e : events) EXPECT_EQ(e.Text.find("scan"), std::string::npos) << e.Text;

    setListenSMTPForTest({});
    setServeUIForTest({});
    graph::dropToken();
}

}  // namespace
}  // namespace ferrovane::app
