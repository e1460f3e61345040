#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/runloop.h"
#include "common/process.h"
#include "graph/send.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"
#include "support/files.h"

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::DataFolder;
using ferrovane::testing::eventually;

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

    StopSignal stop;
    std::thread runner([&] {
        run(stop);
        stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return sent.load() == 1; }, 30s));
    EXPECT_TRUE(eventually([&] { return relay::queueInfo().Count == 0; }, 30s));

    stop.close();
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 30s));
    runner.join();

    // A scan queued after the stop is left for the next start.
    ASSERT_FALSE(relay::enqueue("Subject: later\r\n\r\nbody\r\n", {"desk@example.com"}));
    kick();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(relay::queueInfo().Count, 1);

    graph::setSendForTest({});
    setListenSMTPForTest({});
    setServeUIForTest({});
}

}  // namespace
}  // namespace ferrovane::app
