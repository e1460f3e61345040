#pragma once
// The activity log's note of connections refused for coming from outside the local
// network. A host out there may knock again and again; the log takes one line per
// address and minute, and that line counts the refusals since the last one.

#include <cstdint>
#include <vector>

namespace ferrovane::relay {

// Notes one refusal of the host at `ip`.
void logRefusal(const std::vector<uint8_t>& ip);

// Forgets every refusal noted so far.
void resetRefusalsForTest();

}  // namespace ferrovane::relay
