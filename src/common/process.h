#pragma once
// Values shared by the whole process, fixed at start, and the two wake-up signals.

#include <string>

#include <re2/re2.h>

#include "common/signal.h"

namespace ferrovane {

inline constexpr const char* version = "0.2.1";
inline constexpr int uiPort = 2526;

// "http://localhost:2526/auth/callback": where the browser sign-in returns.
std::string redirectURI();
// "http://127.0.0.1:2526/api/status": what the status command asks.
std::string statusURL();

// One alert e-mail address, matched against a whole text.
const RE2& emailPattern();

// Wakes the sender (after a scan was queued or failed scans were put back).
WakeSignal& senderWake();
void kick();
// Wakes the health monitor (after a scan was moved to the failed folder).
WakeSignal& monitorWake();
void kickMonitor();

}  // namespace ferrovane
