#pragma once
// The journal's side of the event log on Linux.

#include <string>

namespace ferrovane::platform {

// The journal priority for a level: "error" 3, "warn" 4, any other level 6 (info).
int journalPriority(const std::string& level);

}  // namespace ferrovane::platform
