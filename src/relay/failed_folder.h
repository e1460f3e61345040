#pragma once
// The failed folder: scans the sender gave up on go there with a note for people, and come
// back into the queue when a person asks. At start, what an unfinished move or enqueue left
// in the queue is finished or removed.

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "relay/spool.h"

namespace ferrovane::relay {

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
