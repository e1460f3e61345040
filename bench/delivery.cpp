// Delivery throughput and the sender's memory, against a fake Microsoft in a process of its
// own (so that its work and what it keeps of every message do not count as ours), with a
// settable time to answer each Graph request.
//
//   build/<dir>/bench/bench_delivery pass     [small-count] [large-count]
//       one pass (`drain`) over queued scans of 200 KB (and 8 MB ones mixed in), no latency;
//       before it, what the status document's queue figures and a signed-out pass cost
//   build/<dir>/bench/bench_delivery burst    [count] [latency-ms]
//       scans of 200 KB queued at once, sent while Graph takes latency-ms per request
//   build/<dir>/bench/bench_delivery large    [count] [megabytes] [latency-ms]
//       large scans sent together: the peak resident size (VmHWM) while they are in flight
//       (the first goes alone, so five put four in flight at once)
//   build/<dir>/bench/bench_delivery throttle [count] [latency-ms]
//       a burst where Graph answers the tenth sendMail with 429 and Retry-After 2: when the
//       next request came, and whether every scan went out once
//
// The peak resident size is reset after the scans are queued, so it is that of the sending.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "graph/endpoints.h"
#include "relay/sender.h"
#include "relay/spool.h"
#include "store/config.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/planted_sign_in.h"
#include "support/scans.h"

using namespace ferrovane;
using seconds = std::chrono::duration<double>;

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

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The fake Microsoft in a forked child, started before this process has any thread.
struct Fake {
    pid_t pid = -1;
    int port = 0;
    int done = -1;  // closing it tells the fake to report and end
};

std::string subjectOf(const std::string& mime) {
    size_t at = mime.find("Subject: ");
    if (at == std::string::npos) return "";
    at += 9;
    return mime.substr(at, mime.find("\r\n", at) - at);
}

Fake startFake(std::chrono::milliseconds latency, bool throttleTenth) {
    int fds[2], done[2];
    if (::pipe(fds) != 0 || ::pipe(done) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fds[1]);
        ::close(done[0]);
        Fake fake{pid, 0, done[1]};
        if (::read(fds[0], &fake.port, sizeof fake.port) != sizeof fake.port) {
            std::fprintf(stderr, "the fake Microsoft did not start\n");
            std::exit(1);
        }
        return fake;
    }
    ::close(fds[0]);
    ::close(done[1]);
    testing::FakeMicrosoft ms;
    ms.setGraphLatency(latency);
    // What sendMail accepted, by subject; when the 429 went out and the next request came.
    std::mutex mu;
    std::map<std::string, int> accepted;
    size_t requests = 0;
    std::chrono::steady_clock::time_point throttledAt{}, nextAfter{};
    int alongside = 0;
    ms.handle(testing::MsRoute::sendMail, [&](const testing::MsRequest& request) {
        {
            std::lock_guard lock(mu);
            size_t n = ++requests;
            // Sends started together with the throttled one arrive within a few milliseconds of
            // it, before its 429 is back; the first one after that shows the wait.
            if (throttledAt != std::chrono::steady_clock::time_point{}) {
                if (request.at - throttledAt < std::chrono::milliseconds(100)) {
                    alongside++;
                } else if (nextAfter == std::chrono::steady_clock::time_point{}) {
                    nextAfter = request.at;
                }
            }
            if (throttleTenth && n == 10) {
                throttledAt = std::chrono::steady_clock::now();
                testing::MsReply r = testing::MsReply::graphError(429, "ApplicationThrottled", "Too many requests");
                r.headers.emplace_back("Retry-After", "2");
                r.delay = std::chrono::milliseconds(1);
                return r;
            }
        }
        std::lock_guard lock(mu);
        accepted[subjectOf(request.mime)]++;
        return testing::MsReply::text(202, "", "");  // after the latency
    });
    int port = ms.port();
    if (::write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    // Drop the recorded requests now and then; the fake would otherwise hold every body.
    for (;;) {
        pollfd p{done[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) break;
        ms.clearRequests();
    }
    size_t twice = 0, sentDrafts = 0, uploaded = 0;
    {
        std::lock_guard lock(mu);
        for (const auto& [subject, n] : accepted) twice += n > 1;
    }
    for (const auto& d : ms.drafts()) {
        if (d.sent) sentDrafts++;
        for (const auto& a : d.attachments) uploaded += a.uploaded ? 1 : 0;
    }
    std::printf("the fake received: %zu scans by sendMail (%zu of them more than once), %zu drafts sent (%zu "
                "attachments by upload session); at most %d Graph requests at once\n",
                accepted.size(), twice, sentDrafts, uploaded, ms.peakGraphRequests());
    if (throttleTenth) {
        std::printf("after the 429 with Retry-After 2: %d sendMail started alongside it arrived within 0.1 s, the "
                    "next one %.2f s later\n",
                    alongside,
                    nextAfter == std::chrono::steady_clock::time_point{} ? -1.0 : seconds(nextAfter - throttledAt).count());
    }
    std::fflush(stdout);
    _exit(0);
}

void stopFake(Fake& fake) {
    ::close(fake.done);
    ::waitpid(fake.pid, nullptr, 0);
}

// Signs in the mailbox against the fake, large scans allowed.
bool signIn(const Fake& fake) {
    std::string base = "http://127.0.0.1:" + std::to_string(fake.port);
    graph::setEndpointsForTest(base, base);
    graph::setAppIDForTest("00000000-0000-0000-0000-00000000test");
    store::loadConfig();
    if (Error err = testing::plantSignIn(mailbox, true)) {
        std::fprintf(stderr, "couldn't plant the sign-in: %s\n", err.text().c_str());
        return false;
    }
    return true;
}

// A scan whose message is about `bytes` long (its PDF is three quarters of that, in base64).
bool queueScan(int n, size_t bytes, size_t& total) {
    std::string m = testing::copierScan(n, bytes / 4 * 3 - bytes / 80);
    total += m.size();
    if (Error err = relay::enqueue(m, {"boss@contoso.example"})) {
        std::fprintf(stderr, "enqueue: %s\n", err.text().c_str());
        return false;
    }
    return true;
}

// Passes until the queue is empty (a 429 ends a pass; the sender task would start the next
// when Graph's wait is over), at most `limit`.
double sendAll(seconds limit) {
    auto t0 = std::chrono::steady_clock::now();
    while (relay::queueInfo().Count > 0 && std::chrono::steady_clock::now() - t0 < limit) {
        relay::drain();
        if (relay::queueInfo().Count > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seconds(std::chrono::steady_clock::now() - t0).count();
}

int finish(Fake& fake) {
    auto left = relay::queueInfo().Count;
    std::printf("left in queue: %lld, failed: %lld\n", (long long)left, (long long)relay::failedCount());
    std::fflush(stdout);
    stopFake(fake);
    return left == 0 && relay::failedCount() == 0 ? 0 : 1;
}

int pass(int small, int large) {
    Fake fake = startFake(std::chrono::milliseconds(0), false);
    testing::DataFolder folder;
    if (!signIn(fake)) return 1;
    size_t total = 0;
    // Small and large scans mixed, the way several copiers would fill the queue.
    int every = large > 0 ? small / large : 0;
    int queuedLarge = 0;
    for (int i = 0; i < small; i++) {
        if (!queueScan(i, 200 * 1000, total)) return 1;
        if (every > 0 && queuedLarge < large && (i + 1) % every == 0) {
            if (!queueScan(100000 + queuedLarge++, 8 * 1000 * 1000, total)) return 1;
        }
    }
    constexpr int rounds = 20;
    auto queueInfoMs = [&] {
        auto q0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; i++) (void)relay::queueInfo();
        return seconds(std::chrono::steady_clock::now() - q0).count() * 1000 / rounds;
    };
    // Right after the folder changed every call lists it; a listing taken two seconds after
    // the last change is kept, as it is while a status page polls a queue that waits.
    double queueInfoChanged = queueInfoMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    double queueInfoSettled = queueInfoMs();

    // Passes while signed out: each ends at the oldest scan. The first may list the queue.
    store::updateConfig([](store::Config& c) { c.Account.clear(); });
    relay::drain();
    auto s0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) relay::drain();
    double signedOutMs = seconds(std::chrono::steady_clock::now() - s0).count() * 1000 / rounds;
    store::updateConfig([](store::Config& c) { c.Account = mailbox; });

    long hwmQueued = statusKB("VmHWM:");
    resetPeakMemory();
    long rssStart = statusKB("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    relay::drain();
    double secs = seconds(std::chrono::steady_clock::now() - t0).count();
    long hwm = statusKB("VmHWM:");
    int scans = small + queuedLarge;
    std::printf("queued %d scans (%d x 200 KB, %d x 8 MB), %.1f MB of messages\n", scans, small, queuedLarge,
                total / 1e6);
    std::printf("one pass sent them in %.2f s: %.1f scans/s, %.1f MB/s\n", secs, scans / secs, total / 1e6 / secs);
    std::printf("with %d queued: queueInfo %.2f ms (%.2f ms just after the queue changed), a pass while signed "
                "out %.2f ms\n",
                scans, queueInfoSettled, queueInfoChanged, signedOutMs);
    std::printf("sender peak memory (VmHWM during the pass): %.1f MB (resident at start %.1f MB; peak while "
                "queueing %.1f MB)\n",
                hwm / 1024.0, rssStart / 1024.0, hwmQueued / 1024.0);
    return finish(fake);
}

// A burst of `count` scans of `bytes` each, queued, then sent while Graph takes `latency`.
int burst(int count, size_t bytes, std::chrono::milliseconds latency, bool throttle) {
    Fake fake = startFake(latency, throttle);
    testing::DataFolder folder;
    if (!signIn(fake)) return 1;
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        if (!queueScan(i, bytes, total)) return 1;
    }
    resetPeakMemory();
    long rssStart = statusKB("VmRSS:");
    double secs = sendAll(std::chrono::minutes(30));
    long hwm = statusKB("VmHWM:");
    std::printf("%d scans of %.2f MB with Graph taking %lld ms a request: sent in %.2f s, %.2f scans/s "
                "(%.2f per round trip)\n",
                count, total / 1e6 / count, (long long)latency.count(), secs, count / secs,
                count / secs * latency.count() / 1000.0);
    std::printf("sender peak memory (VmHWM while sending): %.1f MB (resident at start %.1f MB)\n", hwm / 1024.0,
                rssStart / 1024.0);
    return finish(fake);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "pass";
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (mode == "pass") return pass(arg(2, 10000), arg(3, 0));
    if (mode == "burst") return burst(arg(2, 200), 200 * 1000, std::chrono::milliseconds(arg(3, 300)), false);
    if (mode == "large") {
        return burst(arg(2, 5), static_cast<size_t>(arg(3, 20)) * 1000 * 1000, std::chrono::milliseconds(arg(4, 300)),
                     false);
    }
    if (mode == "throttle") return burst(arg(2, 60), 200 * 1000, std::chrono::milliseconds(arg(3, 300)), true);
    std::fprintf(stderr, "usage: bench_delivery pass|burst|large|throttle [numbers...] (see the source's top)\n");
    return 2;
}
