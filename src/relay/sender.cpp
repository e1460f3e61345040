#include "relay/sender.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/process.h"
#include "common/text.h"
#include "common/time.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "platform/files.h"
#include "relay/attempt.h"
#include "relay/line_rate.h"
#include "relay/queue_index.h"
#include "relay/send_gate.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::relay {

namespace {

using platform::joinPath;
using After = QueueIndex::After;

// The sign-in a pass ended on when it found nobody signed in.
struct SignIn {
    std::string account, refreshToken;
    Time lastRefresh;
    bool operator==(const SignIn&) const = default;
};

SignIn currentSignIn() {
    store::Config c = store::getConfig();
    return {c.Account, c.RefreshToken, c.LastRefresh};
}

// Passes never overlap: drain holds this for the whole of a pass. It guards nothing else;
// what a pass shares with its sends is under SenderState::mu.
std::mutex drainMu;

// What the sender keeps from pass to pass, and what a pass shares with the sends it started.
// One object, one lock: `mu` guards every field. The sends take it to report; the pass waits
// on `changed` for them.
struct SenderState {
    std::mutex mu;
    std::condition_variable changed;

    // Kept between passes.
    QueueIndex known;  // the queued scans the sender knows
    Time throttledUntil;  // until when Graph asked to wait (Retry-After); zero: it didn't
    LineRate line;        // how fast the sends went
    std::optional<SignIn> endedSignedOut;  // set when the last pass ended for want of a sign-in

    // The pass under way.
    SendGate gate;
    uint64_t bytesInFlight = 0;  // the sizes of the scans being sent
    Error blocked;               // the first send that found nothing can go out (no sign-in, refused) says why
};

// Lives as long as the process, so a send that reports after everything else ended finds it.
SenderState& state() {
    static SenderState* s = new SenderState();
    return *s;
}

// The threads that send, one scan each at a time.
WorkerPool& workers() {
    static WorkerPool* pool = new WorkerPool(maxSendsInFlight);
    return *pool;
}

// Once a pass: why nothing could go out.
void logBlocked(const Error& err) {
    if (err.is(ErrorKind::sendDenied)) {
        store::logf("Can't send: %s", err.text().c_str());
        return;
    }
    // errSignedOut itself, or the explanation the identity platform gave wrapped around it.
    if (err.kind() == ErrorKind::signedOut && err.cause() == nullptr) {
        store::logf("Can't send: the Microsoft 365 sign-in has expired. Open http://localhost:%d and sign in again.",
                    uiPort);
        return;
    }
    std::string detail = err.text();
    if (startsWith(detail, "signed out: ")) detail = detail.substr(std::string_view("signed out: ").size());
    // Unattended, the explanation says what an admin does; nobody signs in.
    if (graph::certificateMode(store::getConfig())) {
        store::logf("Can't send: %s", detail.c_str());
        return;
    }
    store::logf("Can't send: Microsoft 365 needs a new sign-in. Open http://localhost:%d and sign in again. (%s)",
                uiPort, detail.c_str());
}

// The size of a queued scan's message, for the bytes the line must carry; 0 when it can't
// be told (the attempt then finds out what is wrong with it).
uint64_t messageSize(const std::string& dir, const std::string& recordName) {
    auto size = platform::fileSize(joinPath(dir, withoutSuffix(recordName, ".json") + ".eml"));
    return size && *size > 0 ? static_cast<uint64_t>(*size) : 0;
}

// One send, on a worker thread: the attempt, then what it came to, reported to the pass.
void sendOne(const std::string& name, const std::string& path, uint64_t bytes) {
    SenderState& s = state();
    Attempt attempt = attemptScan(path, [&](const Answer& answer) {
        std::lock_guard lock(s.mu);
        s.gate.record(answer.answered, answer.blocksAll, answer.retryAfter, Time::now());
        s.changed.notify_all();
    });
    std::lock_guard lock(s.mu);
    s.known.finish(name, attempt.after);
    s.bytesInFlight -= bytes;
    s.line.sendEnded(LineRate::Clock::now(), attempt.answered ? bytes : 0);
    if (!s.blocked) s.blocked = attempt.blocked;
    s.changed.notify_all();
}

}  // namespace

const WorkerPool& sendWorkers() { return workers(); }

void forgetQueueForTest() {
    std::lock_guard pass(drainMu);
    std::lock_guard lock(state().mu);
    state().known = QueueIndex();
}

void drain() {
    std::lock_guard pass(drainMu);
    SenderState& s = state();
    std::string dir = queueDir();
    removeSentAgain(dir);
    std::vector<std::string> wentOut = sentNotRemoved();

    std::unique_lock lock(s.mu);
    s.known.useFolder(dir, wentOut);
    s.gate = SendGate(s.throttledUntil);
    s.blocked = Error();
    s.endedSignedOut.reset();

    // The pass starts with the scans the sender knows, and lists the folder only once it is
    // through them, for what came in since; a pass that ends at its first scan (signed out,
    // network down) therefore costs the same however long the queue is.
    bool listed = false;
    auto listFolder = [&] {
        lock.unlock();
        std::vector<std::string> names = spoolNames(dir, ".json");
        lock.lock();
        s.known.learn(names);
        listed = true;
    };
    if (s.known.nothingWaiting()) listFolder();
    s.known.startPass();

    for (;;) {
        std::optional<std::string> name = s.known.peek();
        if (!name) {
            // Later arrivals have woken the sender for another pass.
            if (listed) break;
            listFolder();
            continue;
        }
        lock.unlock();
        uint64_t bytes = messageSize(dir, *name);
        lock.lock();
        // Room for it: the gate shuts, or lets it start beside what is in flight.
        s.changed.wait(lock, [&] {
            Time now = Time::now();
            return s.gate.shut(now) || s.gate.mayStart(now, static_cast<int>(s.known.inFlight()), s.bytesInFlight,
                                                       bytes, s.line.bytesPerSecond());
        });
        if (s.gate.shut(Time::now())) break;

        s.known.take(*name);
        s.bytesInFlight += bytes;
        s.line.sendStarted(LineRate::Clock::now());
        // Unlocked: a job the pool can't hand to a thread runs right here, and reports under
        // the lock itself.
        lock.unlock();
        workers().run([name = *name, path = joinPath(dir, *name), bytes] { sendOne(name, path, bytes); });
        lock.lock();
    }
    // What is in flight finishes (a stop cuts it short); nothing more starts.
    s.changed.wait(lock, [&] { return s.known.inFlight() == 0; });
    s.throttledUntil = s.gate.throttledUntil();
    Error blocked = s.blocked;
    lock.unlock();
    if (blocked) logBlocked(blocked);
    if (blocked.is(ErrorKind::signedOut)) {
        SignIn endedOn = currentSignIn();
        std::lock_guard relock(s.mu);
        s.endedSignedOut = endedOn;
    }
}

namespace {
std::atomic<int64_t> tickForTest{0};
}  // namespace

std::chrono::nanoseconds senderTick() {
    int64_t test = tickForTest.load();
    return test > 0 ? std::chrono::nanoseconds(test) : std::chrono::seconds(60);
}

void setSenderTickForTest(std::chrono::nanoseconds period) { tickForTest = period.count(); }

namespace {

// How long until the wait Graph asked for (Retry-After) is over, while it isn't yet.
std::optional<std::chrono::nanoseconds> throttleLeft() {
    SenderState& s = state();
    std::lock_guard lock(s.mu);
    Time now = Time::now();
    if (!SendGate(s.throttledUntil).throttled(now)) return std::nullopt;
    return s.throttledUntil.since(now);
}

// True when the last pass ended for want of a sign-in and the sign-in is still the same.
bool stillSignedOut() {
    SignIn now = currentSignIn();
    SenderState& s = state();
    std::lock_guard lock(s.mu);
    return s.endedSignedOut && *s.endedSignedOut == now;
}

}  // namespace

void sender(StopSignal stop, std::chrono::nanoseconds tickPeriod) {
    using clock = std::chrono::steady_clock;
    auto nextTick = clock::now() + tickPeriod;
    bool woken = false;
    while (!stop.closed()) {
        // While nobody is signed in, a new scan changes nothing: the tick or a new sign-in
        // brings the next attempt, not every scan that comes in.
        if (!(woken && stillSignedOut())) drain();
        auto now = clock::now();
        if (now >= nextTick) {
            // A tick fell due during the pass: like a ticker that holds one tick, it calls
            // for one more pass at once, and the missed ones are dropped.
            while (nextTick <= now) nextTick += tickPeriod;
            woken = false;
            continue;
        }
        // The scans Graph held back go out as soon as its wait is over, not at the next tick.
        auto wait = nextTick - now;
        if (auto throttled = throttleLeft()) wait = std::min<std::chrono::nanoseconds>(wait, *throttled);
        woken = senderWake().waitFor(wait, stop);
        if (stop.closed()) return;
        if (!woken && clock::now() >= nextTick) nextTick += tickPeriod;
    }
}

}  // namespace ferrovane::relay
