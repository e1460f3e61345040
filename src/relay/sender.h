#pragma once
// The sender: the one task that empties the spool queue through Microsoft Graph, retries what
// may still go through, and moves what never will to the failed folder. Also puts failed
// scans back into the queue on request.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/signal.h"
#include "relay/outcome.h"
#include "relay/spool.h"
#include "relay/workers.h"

namespace ferrovane::relay {

// The time between two passes when nothing wakes the sender: 60 seconds, unless the test
// build of the program asks for another period before the sender starts.
std::chrono::nanoseconds senderTick();
void setSenderTickForTest(std::chrono::nanoseconds period);

// The sender task: a pass at start, then one on every tick and every wake-up on senderWake.
// Returns when `stop` is closed; a delivery in flight is cut short (its scan stays queued).
void sender(StopSignal stop, std::chrono::nanoseconds tickPeriod = senderTick());

// One pass over the queue, oldest first, up to maxSendsInFlight scans at once. Passes never
// overlap; a pass returns when none of its sends is running any more.
void drain();

// The threads that send. They live as long as the process and wait for the next pass.
const WorkerPool& sendWorkers();

// Gives up on one scan: its message, record and a note for people go to the failed folder.
// When the failed folder cannot take it, the scan stays in the queue untouched and the
// error says why; nothing is counted or reported as kept.
Error moveToFailed(const std::string& emlPath, const std::string& jsonPath, const Error& err, queued record);

// Puts failed scans back into the queue. Returns how many were put back, and the error that
// stopped it early (empty when it went through the whole folder).
std::pair<int, Error> retryFailed();

// At start, before any copier can connect: a message in the queue without its record was
// never confirmed to a copier (the record is on disk before the 250). It is removed, or,
// when it is what an unfinished move left behind, finished into the failed folder. Scans
// cut off while they came in go too (removePartials). Each one is logged. Only names the
// spool makes are looked at: anything else in the queue folder is left alone.
void removeLeftovers();

// The recipients listed on the "Recipients:" line of a failed scan's note; empty when the
// note is missing or has no such line.
std::vector<std::string> noteRecipients(const std::string& path);

}  // namespace ferrovane::relay
