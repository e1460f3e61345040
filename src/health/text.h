#pragma once
// Small texts for people, shared by the health verdict, alerts, the status document, the
// installer's summary and the copier certificate.

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.h"

namespace ferrovane::health {

// The computer's name, or "this PC" when it cannot be read or is empty.
std::string hostname();
// The same rule applied to a name as the system gave it (nothing when it could not be read).
std::string hostnameFrom(const std::optional<std::string>& name);

// A moment in the computer's local time, "Mar 5 09:07": no year, no seconds.
std::string when(const Time& t);

// "1 scan", otherwise "%d scans" (so also "0 scans").
std::string scans(int64_t count);

}  // namespace ferrovane::health
