// Delivery throughput and the sender's memory: 10,000 queued scans of 200 KB (and, when
// asked, some of 8 MB mixed in) sent by one sender pass (`drain`) to a fake Microsoft that
// answers at once. Before that, with the scans queued: what the status document's queue
// figures cost, and what a pass costs while nobody is signed in (a wake-up that can send
// nothing).
//
//   build/<dir>/bench/bench_delivery [small-count] [large-count]
//
// The fake runs in a forked process so that what it keeps of every message does not count
// toward this process's memory. The peak resident size (VmHWM) is reset after the scans are
// queued, so the figure is that of the sending alone.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "graph/endpoints.h"
#include "graph/tokens.h"
#include "relay/sender.h"
#include "relay/spool.h"
#include "store/config.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/scans.h"

using namespace ferrovane;

namespace {

const std::string mailbox = "scanner@contoso.example";

long statusKB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int small = argc > 1 ? std::atoi(argv[1]) : 10000;
    int large = argc > 2 ? std::atoi(argv[2]) : 0;

    // The fake first, in its own process, before this one starts any thread.
    // `fds` carries the port back; `done` tells the fake to say what it received and end.
    int fds[2], done[2];
    if (::pipe(fds) != 0 || ::pipe(done) != 0) return 1;
    pid_t fake = ::fork();
    if (fake == 0) {
        ::close(fds[0]);
        ::close(done[1]);
        testing::FakeMicrosoft ms;
        int port = ms.port();
        if (::write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
        // Drop the recorded requests now and then; the fake would otherwise hold every body.
        for (;;) {
            pollfd p{done[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) break;
            ms.clearRequests();
        }
        size_t uploaded = 0, sentDrafts = 0;
        for (const auto& d : ms.drafts()) {
            if (d.sent) sentDrafts++;
            for (const auto& a : d.attachments) uploaded += a.uploaded ? 1 : 0;
        }
        std::printf("the fake received: %zu messages by sendMail, %zu drafts sent (%zu attachments by upload session)\n",
                    ms.sentMime().size(), sentDrafts, uploaded);
        std::fflush(stdout);
        _exit(0);
    }
    ::close(fds[1]);
    ::close(done[0]);
    int port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "the fake Microsoft did not start\n");
        return 1;
    }
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    graph::setEndpointsForTest(base, base);
    graph::setAppIDForTest("00000000-0000-0000-0000-00000000test");

    testing::DataFolder folder;
    store::loadConfig();
    graph::tokenResp reply;
    reply.AccessToken = "bench-access";
    reply.RefreshToken = "bench-refresh";
    reply.ExpiresIn = 3600;
    reply.Scope = "https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/User.Read "
                  "https://graph.microsoft.com/Mail.ReadWrite";
    if (Error err = graph::saveTokens(reply)) {
        std::fprintf(stderr, "couldn't plant the sign-in: %s\n", err.text().c_str());
        return 1;
    }
    store::updateConfig([](store::Config& c) {
        c.Account = mailbox;
        c.AllowLarge = true;
        c.LargeGranted = true;
    });

    size_t smallBytes = 200 * 1024, largeBytes = 8 * 1024 * 1024;
    size_t total = 0;
    // Small and large scans mixed, the way several copiers would fill the queue.
    int every = large > 0 ? small / large : 0;
    int queuedLarge = 0;
    for (int i = 0; i < small; i++) {
        std::string m = testing::copierScan(i, smallBytes);
        total += m.size();
        if (Error err = relay::enqueue(m, {"boss@contoso.example"})) {
            std::fprintf(stderr, "enqueue: %s\n", err.text().c_str());
            return 1;
        }
        if (every > 0 && queuedLarge < large && (i + 1) % every == 0) {
            std::string big = testing::copierScan(100000 + queuedLarge, largeBytes);
            total += big.size();
            if (Error err = relay::enqueue(big, {"boss@contoso.example"})) {
                std::fprintf(stderr, "enqueue: %s\n", err.text().c_str());
                return 1;
            }
            queuedLarge++;
        }
    }
    using seconds = std::chrono::duration<double>;
    constexpr int rounds = 20;
    auto q0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) (void)relay::queueInfo();
    double queueInfoMs = seconds(std::chrono::steady_clock::now() - q0).count() * 1000 / rounds;

    // Passes while signed out: each ends at the oldest scan. The first may list the queue.
    store::updateConfig([](store::Config& c) { c.Account.clear(); });
    relay::drain();
    auto s0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) relay::drain();
    double signedOutMs = seconds(std::chrono::steady_clock::now() - s0).count() * 1000 / rounds;
    store::updateConfig([](store::Config& c) { c.Account = mailbox; });

    auto before = relay::queueInfo();
    long hwmQueued = statusKB("VmHWM:");
    // Reset the peak so it measures the sending only.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long rssStart = statusKB("VmRSS:");

    auto t0 = std::chrono::steady_clock::now();
    relay::drain();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    auto after = relay::queueInfo();
    long hwm = statusKB("VmHWM:");
    int scans = small + queuedLarge;
    std::printf("queued %d scans (%d x 200 KB, %d x 8 MB), %.1f MB of messages\n", scans, small, queuedLarge,
                total / 1e6);
    std::printf("left in queue: %lld, failed: %lld\n", (long long)after.Count, (long long)relay::failedCount());
    std::printf("sent in %.2f s: %.1f scans/s, %.1f MB/s\n", secs, scans / secs, total / 1e6 / secs);
    std::printf("with %d queued: queueInfo %.2f ms, a pass while signed out %.2f ms\n", scans, queueInfoMs,
                signedOutMs);
    std::printf("sender peak memory (VmHWM during the pass): %.1f MB (resident at start %.1f MB; peak while queueing %.1f MB)\n",
                hwm / 1024.0, rssStart / 1024.0, hwmQueued / 1024.0);
    (void)before;

    ::close(done[1]);
    ::waitpid(fake, nullptr, 0);
    return after.Count == 0 && relay::failedCount() == 0 ? 0 : 1;
}
