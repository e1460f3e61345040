#pragma once
// The health verdict: whether scans are getting through, as one state, a summary and a
// list of problems people can act on. Shown by the setup page and the status command, and
// watched by the health monitor.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "store/config.h"

namespace ferrovane::health {

// One finding. Kind: "app", "setup", "signin", "certificate" (Microsoft refuses the certificate
// sign-in), "expiry" (the certificate ends within 30 days or has ended), "sending", "listen",
// "stuck" or "failed".
// Level: "error", "setup" or "warn".
struct Problem {
    std::string Kind;
    std::string Level;
    std::string Text;
    friend bool operator==(const Problem&, const Problem&) = default;
};

// State: "ok", "warn", "setup" or "error", with the matching Summary.
struct Health {
    std::string State;
    std::string Summary;
    std::vector<Problem> Problems;
};

// The verdict for `now`. The queue figures are those of queueInfo (the oldest message's
// receive time and last error; zero and empty when there is none), `listenerErr` is the
// copier listener's error (empty while it runs), `hasAppID` whether an app ID is in use (the
// settings' or the build's). No side effects.
Health checkHealth(const Time& now, int64_t queueCount, const Time& firstReceived, const std::string& firstErr,
                   const store::Config& config, const std::string& listenerErr, bool hasAppID);

// {"kind","level","text"} and {"state","summary","problems"} in that order; no problems
// is an empty list, never null.
json::Record problemRecord(const Problem& problem);
json::Record healthRecord(const Health& health);

}  // namespace ferrovane::health
