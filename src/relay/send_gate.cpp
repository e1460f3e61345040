#include "relay/send_gate.h"

#include "graph/call.h"

namespace ferrovane::relay {

bool SendGate::throttled(const Time& now) const {
    // A wait that reaches further than any reply may ask: the clock was set back since.
    return now < throttledUntil_ && !(now.add(graph::longestRetryAfter) < throttledUntil_);
}

int SendGate::sendsAllowed(const Time& now) const {
    if (closed_ || throttled(now)) return 0;
    return wentThrough_ ? maxSendsInFlight : 1;
}

void SendGate::record(bool blocksAll, std::optional<std::chrono::seconds> retryAfter, const Time& now) {
    if (blocksAll) {
        closed_ = true;
    } else {
        wentThrough_ = true;
    }
    if (retryAfter) {
        Time until = now.add(*retryAfter);
        if (throttledUntil_ < until) throttledUntil_ = until;
    }
}

}  // namespace ferrovane::relay
