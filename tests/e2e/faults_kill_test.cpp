// kill -9 at random moments while scans are delivered: before the request, while Microsoft
// holds it, right after it accepted. No scan is ever lost; one that Microsoft accepted just
// before the kill is sent again after the restart, and how often that happened is printed.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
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

}  // namespace
}  // namespace ferrovane::testing
