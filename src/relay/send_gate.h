#pragma once
// The rules that say how many sends may be in flight. Up to four scans are sent at once, as
// many as Graph lets one mailbox have. A pass starts with one: while Microsoft or the network
// may be down, a pass costs one request (and one try of one scan), as a pass one at a time
// did. Once an attempt has come back without saying that nothing else can go out now, the
// other three may start. An attempt that says so (no sign-in, not authorised, throttled,
// network down: Outcome::blocksAll) closes the gate for the rest of the pass, while the
// sends already in flight finish. Graph's Retry-After holds every send back, also in the
// passes that follow, until it has passed.

#include <chrono>
#include <optional>

#include "common/time.h"

namespace ferrovane::relay {

inline constexpr int maxSendsInFlight = 4;

class SendGate {
public:
    // `throttledUntil`: what an earlier pass learned from a Retry-After (zero: nothing).
    explicit SendGate(Time throttledUntil = Time()) : throttledUntil_(throttledUntil) {}

    // How many sends may be in flight at `now`: 0, 1 or maxSendsInFlight.
    int sendsAllowed(const Time& now) const;
    // After an attempt: whether it said that nothing else can go out now
    // (Outcome::blocksAll), and the wait Graph asked for if it did.
    void record(bool blocksAll, std::optional<std::chrono::seconds> retryAfter, const Time& now);

    // Until when no send may start (zero, or a time passed: none).
    const Time& throttledUntil() const { return throttledUntil_; }
    // Whether Graph's wait still runs at `now`.
    bool throttled(const Time& now) const;

private:
    bool closed_ = false;
    bool wentThrough_ = false;  // an attempt of this pass came back without closing the gate
    Time throttledUntil_;
};

}  // namespace ferrovane::relay
