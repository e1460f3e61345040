#pragma once
// The rules that say when another send may start. Up to four scans are sent at once, as many
// as Graph lets one mailbox have, and no more bytes than the office's line carries in
// sendTimeGoal:
// - A pass starts with one send: while Microsoft or the network may be down, a pass costs
//   one request (and one try of one scan).
// - Only an answer from Microsoft opens the gate to more: an attempt that never reached it
//   (a scan too big or unreadable, a record that can't be read) tells nothing about it.
// - Beside a running send, another starts only while the bytes in flight stay within what
//   the line carries in sendTimeGoal (when the line has been measured): on a slow line,
//   scans go one at a time, each at the whole line's speed, instead of side by side, each
//   at a quarter of it.
// - An attempt that says nothing else can go out now (no sign-in, not authorised,
//   throttled, network down: Outcome::blocksAll) shuts the gate for the rest of the pass,
//   while the sends already in flight finish.
// - Graph's Retry-After, on any reply, holds every send back, also in the passes that
//   follow, until it has passed.

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/time.h"

namespace ferrovane::relay {

inline constexpr int maxSendsInFlight = 4;
inline constexpr std::chrono::seconds sendTimeGoal{20};

class SendGate {
public:
    // `throttledUntil`: what an earlier pass learned from a Retry-After (zero: nothing).
    explicit SendGate(Time throttledUntil = Time()) : throttledUntil_(throttledUntil) {}

    // No send may start for the rest of this pass (an attempt said so, or Graph's wait runs).
    bool shut(const Time& now) const { return closed_ || throttled(now); }
    // Whether a scan of `bytes` may start beside `running` sends that carry `bytesRunning`,
    // on a line measured at `lineBytesPerSecond` (nothing: not measured yet).
    bool mayStart(const Time& now, int running, uint64_t bytesRunning, uint64_t bytes,
                  std::optional<double> lineBytesPerSecond) const;

    // After an attempt: whether Microsoft answered it, whether it said that nothing else can
    // go out now (Outcome::blocksAll), and the wait Graph asked for if it did.
    void record(bool answered, bool blocksAll, std::optional<std::chrono::seconds> retryAfter, const Time& now);

    // Until when no send may start (zero, or a time passed: none).
    const Time& throttledUntil() const { return throttledUntil_; }
    // Whether Graph's wait still runs at `now`.
    bool throttled(const Time& now) const;

private:
    bool closed_ = false;
    bool answered_ = false;  // Microsoft answered an attempt of this pass that didn't shut the gate
    Time throttledUntil_;
};

}  // namespace ferrovane::relay
