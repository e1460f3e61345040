#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/runloop.h"
#include "common/process.h"
#include "store/config.h"
#include "store/log.h"
#include "support/files.h"

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::DataFolder;
using ferrovane::testing::eventually;
using ferrovane::testing::writeFile;

// Ports in use and what happened, shared by the fake listener and its servers. The servers
// hold it too, so one left behind by an earlier test in the same process stays harmless.
struct World {
    std::mutex mu;
    std::condition_variable cv;
    std::set<int> bound;     // ports our fake servers hold
    std::set<int> foreign;   // ports another program holds
    bool certificateFails = false;
    bool servedUI = false;   // run started the setup server
    std::vector<std::string> events;

    void note(const std::string& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
        cv.notify_all();
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return events;
    }
    bool has(const std::string& e) {
        auto all = seen();
        return std::find(all.begin(), all.end(), e) != all.end();
    }
};

class FakeServer : public relay::CopierServer {
public:
    FakeServer(std::shared_ptr<World> world, int port) : world_(std::move(world)), port_(port) {}
    void serve() override {
        world_->note("serve " + std::to_string(port_));
        std::unique_lock lock(world_->mu);
        world_->cv.wait(lock, [&] { return closed_; });
    }
    void close() override {
        {
            std::lock_guard lock(world_->mu);
            if (closed_) return;
            closed_ = true;
            world_->bound.erase(port_);
            world_->cv.notify_all();
        }
        world_->note("close " + std::to_string(port_));
    }

private:
    std::shared_ptr<World> world_;
    int port_;
    bool closed_ = false;  // guarded by world_->mu
};

const char* const certificateText = "couldn't make a certificate for SSL/TLS: no random source";

ListenSMTP fakeListen(std::shared_ptr<World> world) {
    return [world](int port) -> Result<std::unique_ptr<relay::CopierServer>> {
        {
            std::lock_guard lock(world->mu);
            if (world->certificateFails) {
                return fail(Error::wrapping(certificateText, Error("no random source"), ErrorKind::certificate));
            }
            if (world->bound.count(port) || world->foreign.count(port)) {
                return fail(Error::fromErrno("listen tcp :" + std::to_string(port) + ": ", EADDRINUSE));
            }
            world->bound.insert(port);
        }
        world->note("listen " + std::to_string(port));
        return std::make_unique<FakeServer>(world, port);
    };
}

class RestartSMTPTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Start from no listener at all, whatever an earlier test in this process left.
        auto scratch = std::make_shared<World>();
        setListenSMTPForTest(fakeListen(scratch));
        ASSERT_FALSE(restartSMTP(1));
        scratch->certificateFails = true;
        ASSERT_TRUE(restartSMTP(1));

        world = std::make_shared<World>();
        setListenSMTPForTest(fakeListen(world));
    }
    void TearDown() override { setListenSMTPForTest(nullptr); }

    std::shared_ptr<World> world;
};

TEST_F(RestartSMTPTest, PortTakenGivesOneTextWhateverTheCause) {
    world->foreign.insert(25);
    Error err = restartSMTP(25);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "port 25 is already in use on this PC");
    EXPECT_EQ(smtpErr(), "port 25 is already in use on this PC");

    world->foreign.clear();
    EXPECT_FALSE(restartSMTP(25));
    EXPECT_EQ(smtpErr(), "");
    EXPECT_TRUE(eventually([&] { return world->has("serve 25"); }));
}

TEST_F(RestartSMTPTest, SamePortRestartClosesTheOldServerFirst) {
    ASSERT_FALSE(restartSMTP(25));
    // The fake refuses a port that is still held, so success shows the old one was closed.
    ASSERT_FALSE(restartSMTP(25));
    EXPECT_EQ(smtpErr(), "");
    auto events = world->seen();
    std::vector<std::string> opened;
    for (const auto& e : events) {
        if (e.rfind("serve", 0) != 0) opened.push_back(e);
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"listen 25", "close 25", "listen 25"}));
    EXPECT_TRUE(eventually([&] {
        auto all = world->seen();
        return std::count(all.begin(), all.end(), "serve 25") == 2;
    }));
}

TEST_F(RestartSMTPTest, FailedMoveToAnotherPortKeepsTheRunningServer) {
    ASSERT_FALSE(restartSMTP(25));
    world->foreign.insert(587);
    Error err = restartSMTP(587);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "port 587 is already in use on this PC");
    EXPECT_EQ(smtpErr(), "");  // the server on 25 still takes scans
    EXPECT_FALSE(world->has("close 25"));

    world->foreign.clear();
    ASSERT_FALSE(restartSMTP(587));
    EXPECT_TRUE(world->has("close 25"));  // replaced once the new port works
    EXPECT_FALSE(world->has("close 587"));
}

TEST_F(RestartSMTPTest, CertificateErrorIsKeptAsItIs) {
    ASSERT_FALSE(restartSMTP(25));
    world->certificateFails = true;
    Error err = restartSMTP(25);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(ErrorKind::certificate));
    EXPECT_EQ(err.text(), certificateText);
    EXPECT_TRUE(world->has("close 25"));  // closed before the new listener was tried
    EXPECT_EQ(smtpErr(), certificateText);

    // On another port the certificate failure leaves the running server alone.
    world->certificateFails = false;
    ASSERT_FALSE(restartSMTP(587));
    world->certificateFails = true;
    EXPECT_TRUE(restartSMTP(2525).is(ErrorKind::certificate));
    EXPECT_EQ(smtpErr(), "");
}

TEST_F(RestartSMTPTest, ConcurrentRestartsNeverInterleave) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([i] {
            for (int k = 0; k < 25; k++) restartSMTP((i + k) % 2 ? 25 : 587);
        });
    }
    for (auto& t : threads) t.join();
    // Every restart closed what it replaced before the port was needed again.
    EXPECT_EQ(smtpErr(), "");
    std::lock_guard lock(world->mu);
    EXPECT_EQ(world->bound.size(), 1u);
}

class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        store::resetConfigForTest();
        store::resetLogForTest();
        world = std::make_shared<World>();
        setListenSMTPForTest(fakeListen(world));
        // The setup server of these runs serves nothing and never ends, as the real one does
        // while it can listen.
        setServeUIForTest([w = world] {
            {
                std::lock_guard lock(w->mu);
                w->servedUI = true;
            }
            static std::promise<void> never;
            static std::shared_future<void> forever = never.get_future().share();
            forever.wait();
            return Error();
        });
        store::setEventSink([this](const std::string& level, int id, const std::string& text) {
            std::lock_guard lock(mu);
            records.push_back({level, std::to_string(id), text});
        });
    }
    void TearDown() override {
        store::setEventSink(nullptr);
        setListenSMTPForTest(nullptr);
        setServeUIForTest(nullptr);
    }
    std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        for (const auto& e : store::recentEvents()) lines.insert(lines.begin(), e.Text);  // newest first
        return lines;
    }

    DataFolder data;
    std::shared_ptr<World> world;
    std::mutex mu;
    std::vector<std::vector<std::string>> records;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(RunTest, StartsListensAndStopsWhenTheStopSignalCloses) {
    StopSignal stop;
    std::thread runner([stop] { run(stop); });
    EXPECT_TRUE(eventually([&] { return world->has("serve 25"); }, 30s));
    EXPECT_TRUE(std::filesystem::is_directory(data.data() / "queue"));
    stop.close();
    runner.join();

    EXPECT_TRUE(world->has("close 25"));  // the listener is shut before run returns
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(world->mu);
        return world->servedUI;
    }));
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0], (std::vector<std::string>{"info", "2",
                                                         "Ferrovane 0.2.1 started. Setup page: http://localhost:2526"}));
    }
    auto lines = logLines();
    EXPECT_EQ(lines, (std::vector<std::string>{"Ferrovane 0.2.1 started", "Listening for the copier on port 25",
                                               "Ferrovane stopped"}));
}

TEST_F(RunTest, UsesTheStoredPortAndSaysWhenTLSIsAccepted) {
    writeFile(data.data() / "config.json", R"({"port": 587, "accept_tls": true})");
    StopSignal stop;
    stop.close();
    run(stop);
    EXPECT_TRUE(world->has("listen 587"));
    EXPECT_TRUE(contains(logLines(), "Listening for the copier on port 587 (SSL/TLS accepted)"));
}

TEST_F(RunTest, KeepsRunningWithoutAListenerWhenThePortIsTaken) {
    world->foreign.insert(25);
    StopSignal stop;
    std::thread runner([stop] { run(stop); });
    EXPECT_TRUE(eventually([&] { return smtpErr() == "port 25 is already in use on this PC"; }, 30s));
    EXPECT_TRUE(eventually([&] {
        return contains(logLines(), "Couldn't listen for the copier: port 25 is already in use on this PC. Pick "
                                    "another port at http://localhost:2526");
    }));
    stop.close();
    runner.join();
    EXPECT_TRUE(contains(logLines(), "Ferrovane stopped"));
}

}  // namespace
}  // namespace ferrovane::app
