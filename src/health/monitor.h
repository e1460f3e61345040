#pragma once
// The health monitor: watches the verdict in the background and turns its changes into
// alerts: when a serious problem shows up, once a day while it lasts, and when it goes
// away; at most hourly when scans were moved to the failed folder. It also keeps the
// Microsoft 365 sign-in fresh with a daily refresh.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/signal.h"
#include "common/time.h"
#include "health/alert.h"

namespace ferrovane::health {

// What the monitor remembers between passes, in memory only: a restart starts afresh.
struct monitorState {
    bool started = false;
    // An outstanding alert: when the latest was raised, and at which level.
    struct Outstanding {
        Time alerted;
        std::string level;
    };
    std::map<std::string, Outstanding> active;  // kinds with an outstanding alert
    int64_t failedSeen = 0;  // the FailedTotal already covered
    Time failedAlert;        // the latest failed-scans alert; zero before the first
};

// Passes at once, then every 60 seconds and on every monitorWake, until `stop` closes.
void monitor(StopSignal stop);

// One pass at `now`. Passes never overlap.
void monitorOnce(const Time& now);

// The alert for a problem of the verdict ("signin", "certificate", "expiry", "sending", "listen"
// or "stuck"). Raised as an error, but "expiry" at level "warn" (a certificate yet to end) as a
// warning; not e-mailed when the problem is the sign-in that e-mail would go through.
alert problemAlert(const std::string& kind, const std::string& level, const std::string& text,
                   const std::string& computer);

// Where the monitor learns why the copier listener isn't running (empty while it runs).
// The run loop points it at its listener before starting the monitor.
void setListenerError(std::function<std::string()> source);

// For tests: a copy of the state, and a fresh one as at process start.
monitorState monitorStateForTest();
void resetMonitorForTest();

}  // namespace ferrovane::health
