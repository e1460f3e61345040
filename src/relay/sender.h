#pragma once
// The sender: the one task that empties the spool queue through Microsoft Graph, a pass at a
// time, up to four scans at once. What one attempt does to a scan is in relay/attempt.h, the
// failed folder in relay/failed_folder.h.

#include <chrono>

#include "common/signal.h"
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

// What a restart does to the sender's memory of the queue, for tests.
void forgetQueueForTest();

// The threads that send. They live as long as the process and wait for the next pass.
const WorkerPool& sendWorkers();

}  // namespace ferrovane::relay
