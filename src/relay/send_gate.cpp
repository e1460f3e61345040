#include "relay/send_gate.h"

#include "graph/call.h"

namespace ferrovane::relay {

bool SendGate::throttled(const Time& now) const {
    // A wait that reaches further than any reply may ask: the clock was set back since.
    return now < throttledUntil_ && !(now.add(graph::longestRetryAfter) < throttledUntil_);
}

bool SendGate::mayStart(const Time& now, int running, uint64_t bytesRunning, uint64_t bytes,
                        std::optional<double> lineBytesPerSecond) const {
    if (shut(now)) return false;
    if (running == 0) return true;
    if (!answered_ || running >= maxSendsInFlight) return false;
    if (!lineBytesPerSecond) return true;
    double carried = *lineBytesPerSecond * static_cast<double>(sendTimeGoal.count());
    return static_cast<double>(bytesRunning) + static_cast<double>(bytes) <= carried;
}

void SendGate::record(bool answered, bool blocksAll, std::optional<std::chrono::seconds> retryAfter,
                      const Time& now) {
    if (blocksAll) {
        closed_ = true;
    } else if (answered) {
        answered_ = true;
    }
    if (retryAfter) {
        Time until = now.add(*retryAfter);
        if (throttledUntil_ < until) throttledUntil_ = until;
    }
}

}  // namespace ferrovane::relay
