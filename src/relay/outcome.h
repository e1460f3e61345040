#pragma once
// What becomes of a scan after one attempt to send it, and whether the attempt says that
// no other scan can go out now either. Nothing here touches a file.

#include "common/error.h"
#include "common/time.h"

namespace ferrovane::relay {

enum class Fate {
    sent,       // Microsoft took it: its files go
    untouched,  // nothing can be sent now (no sign-in, sending refused, stopping): it stays exactly as it is
    retry,      // it stays queued with the attempt counted
    tooBig,     // kept in the failed folder, and the size problem noted for people
    givenUp,    // kept in the failed folder
};

struct Outcome {
    Fate fate = Fate::sent;
    bool blocksAll = false;  // no other scan is tried until the next pass
};

// A scan that still fails temporarily this long after it arrived is given up.
inline constexpr auto giveUpAfter = std::chrono::hours(72);

// The outcome of an attempt that ended with `err` (empty: sent) for a scan that arrived at
// `arrived` (zero when nobody knows: such a scan is never given up for its age).
Outcome outcomeOf(const Error& err, const Time& arrived, const Time& now);

// True when the failure would stop every other scan too: no sign-in, network down, a
// time-out, throttled (429) or not authorised (401). A Graph error about this one scan is
// not, nor a scan whose upload stalled part way (ErrorKind::stalled).
bool blocksAll(const Error& err);

}  // namespace ferrovane::relay
