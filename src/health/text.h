#pragma once
// Small texts for people, shared by the health verdict, alerts and the status document.

#include <cstdint>
#include <string>

#include "common/time.h"

namespace ferrovane::health {

// A moment in the computer's local time, "Mar 5 09:07": no year, no seconds.
std::string when(const Time& t);

// A day in the computer's local time, "Mar 5 2029": for dates further off, such as a
// certificate's end.
std::string day(const Time& t);

// "1 scan", otherwise "%d scans" (so also "0 scans").
std::string scans(int64_t count);

}  // namespace ferrovane::health
