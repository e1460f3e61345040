// kill -9 at random moments while scans are delivered: before the request, while Microsoft
// holds it, right after it accepted. No scan is ever lost; one that Microsoft accepted just
// before the kill is sent again after the restart, and how often that happened is printed.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "e2e/faults_fixture.h"

namespace ferrovane::testing {
namespace {

TEST_F(FaultsTest, KilledDuringDeliveryLosesNoScan) {
    prepare();
    const unsigned seed = std::random_device{}();
    std::printf("kill trials: seed %u\n", seed);
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 gen(seed);

    // Microsoft takes a random while to accept each message; what it accepted is counted
    // by the scan's marker (a reply may not reach a killed service).
    struct Accepted {
        std::mutex mu;
        std::mt19937 gen;
        std::map<std::string, int> byMarker;
    };
    auto graph = std::make_shared<Accepted>();
    graph->gen.seed(seed + 1);
    ms->handle(MsRoute::sendMail, [graph](const MsRequest& request) {
        int wait;
        {
            std::lock_guard lock(graph->mu);
            wait = std::uniform_int_distribution<int>(0, 150)(graph->gen);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        std::lock_guard lock(graph->mu);
        size_t at = request.mime.find("kill-trial-");
        if (at != std::string::npos) graph->byMarker[request.mime.substr(at, 13)]++;
        return MsReply::text(202, "");
    });
    auto acceptedOf = [graph](const std::string& marker) {
        std::lock_guard lock(graph->mu);
        auto it = graph->byMarker.find(marker);
        return it == graph->byMarker.end() ? 0 : it->second;
    };

    const int trials = 20;
    std::uniform_int_distribution<int> killAfter(0, 250);
    for (int i = 0; i < trials; i++) {
        char marker[32];
        std::snprintf(marker, sizeof marker, "kill-trial-%02d", i);
        start();
        ASSERT_EQ(scan(scanText(marker)), queuedReply) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfter(gen)));
        kill9();
        // Accepted by Microsoft, or still queued whole.
        nlohmann::json record = recordOf(marker);
        EXPECT_TRUE(acceptedOf(marker) >= 1 || record.is_object()) << marker << "\n" << log();
    }

    // One more start delivers whatever the kills left behind.
    start();
    ASSERT_TRUE(eventually(
        [&] {
            for (int i = 0; i < trials; i++) {
                char marker[32];
                std::snprintf(marker, sizeof marker, "kill-trial-%02d", i);
                if (acceptedOf(marker) == 0) return false;
            }
            return filesIn("queue") == 0;
        },
        120s))
        << log();
    EXPECT_EQ(filesIn("failed"), 0u);
    int twice = 0;
    for (int i = 0; i < trials; i++) {
        char marker[32];
        std::snprintf(marker, sizeof marker, "kill-trial-%02d", i);
        twice += acceptedOf(marker) > 1;
    }
    std::printf("kill trials: %d of %d scans were sent twice (accepted just before a kill)\n", twice, trials);
    RecordProperty("sent_twice", twice);
}

// kill -9 while four scans are in flight, each of them held by Microsoft, which then accepts
// them all the same: after the restart each of the four is sent once more, at most; every
// other scan exactly once, and nothing is lost.
TEST_F(FaultsTest, KilledWithFourScansInFlightLosesNoneAndSendsEachAgainAtMostOnce) {
    prepare();
    const int scans = 8;
    auto marker = [](int i) { return "in-flight-" + std::to_string(i); };
    auto markerIn = [](const std::string& mime) {
        size_t at = mime.find("in-flight-");
        return at == std::string::npos ? std::string() : mime.substr(at, 11);
    };
    // While the scans come in, Microsoft is busy: they wait in the queue.
    ms->reply(MsRoute::sendMail, MsReply::graphError(503, "ServiceUnavailable", "Busy"));
    start();
    for (int i = 0; i < scans; i++) ASSERT_EQ(scan(scanText(marker(i))), queuedReply) << log();
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < scans; i++) {
            nlohmann::json record = recordOf(marker(i));
            if (!record.is_object() || record.value("tries", 0) == 0) return false;
        }
        return true;
    })) << log();

    // Then it takes a while to accept each, and accepts it even when the sender is gone.
    auto graph = std::make_shared<std::pair<std::mutex, std::map<std::string, int>>>();
    ms->handle(MsRoute::sendMail, [graph, markerIn](const MsRequest& request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::lock_guard lock(graph->first);
        graph->second[markerIn(request.mime)]++;
        return MsReply::text(202, "");
    });
    auto accepted = [graph] {
        std::lock_guard lock(graph->first);
        return graph->second;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ms->clearRequests();
    // A new scan wakes the sender: the oldest goes out alone, then four at once.
    ASSERT_EQ(scan(scanText(marker(scans))), queuedReply) << log();
    ASSERT_TRUE(eventually([&] { return ms->count(MsRoute::sendMail) >= 5; }, 60s)) << log();
    kill9();
    EXPECT_EQ(ms->peakGraphRequests(), 4);
    auto acceptedAtKill = accepted();
    std::set<std::string> inFlight;
    for (const auto& request : ms->requests(MsRoute::sendMail)) {
        if (acceptedAtKill.count(markerIn(request.mime)) == 0) inFlight.insert(markerIn(request.mime));
    }
    EXPECT_EQ(inFlight.size(), 4u);
    for (int i = 0; i <= scans; i++) {
        if (acceptedAtKill.count(marker(i)) == 0) {
            EXPECT_TRUE(recordOf(marker(i)).is_object()) << marker(i) << " was lost";
        }
    }

    start();
    ASSERT_TRUE(eventually(
        [&] {
            auto now = accepted();
            for (int i = 0; i <= scans; i++) {
                if (now[marker(i)] == 0) return false;
            }
            return filesIn("queue") == 0;
        },
        120s))
        << log();
    auto counts = accepted();
    for (int i = 0; i <= scans; i++) {
        EXPECT_LE(counts[marker(i)], inFlight.count(marker(i)) ? 2 : 1) << marker(i);
    }
    EXPECT_EQ(filesIn("failed"), 0u);
}

}  // namespace
}  // namespace ferrovane::testing
