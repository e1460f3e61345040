#include "relay/send_gate.h"

namespace ferrovane::relay {

int SendGate::sendsAllowed(const Time& now) const {
    if (closed_ || now < throttledUntil_) return 0;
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
