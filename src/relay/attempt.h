#pragma once
// One attempt to send one queued scan, and what it does to the scan's files: gone once
// Microsoft took it, counted and kept for a retry, or moved to the failed folder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "relay/queue_index.h"

namespace ferrovane::relay {

// What Microsoft's answer (or the lack of one) means for the other sends.
struct Answer {
    bool answered = false;   // Microsoft replied: the scan was taken, or Graph refused it
    bool blocksAll = false;  // nothing else can go out now (Outcome::blocksAll)
    std::optional<std::chrono::seconds> retryAfter;  // the wait Graph asked for
};

// What one attempt came to, for the pass.
struct Attempt {
    QueueIndex::After after = QueueIndex::After::waiting;  // where the scan is now
    Error blocked;         // why nothing can go out now (no sign-in, sending refused), when that stopped it
    bool answered = false;  // as in Answer
};

// Sends the scan whose record is `jsonPath`. `onAnswer` is told as soon as the attempt has
// its outcome, before the scan's files are dealt with, so that a send that says nothing can
// go out now keeps others from starting meanwhile. It is not told when nothing was tried
// (the record or the message can't be read): that says nothing about Microsoft.
Attempt attemptScan(const std::string& jsonPath, const std::function<void(const Answer&)>& onAnswer);

// The names of the scans that went out but whose files couldn't be removed: what the next
// pass tries to remove again. Kept in the settings, so a restart never sends them twice.
std::vector<std::string> sentNotRemoved();
// Tries once more to remove them; those whose record is gone now are forgotten.
void removeSentAgain(const std::string& queueDir);

}  // namespace ferrovane::relay
