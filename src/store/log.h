#pragma once
// The activity log: log.txt in the data folder, the newest 200 lines in memory, and the
// system journal for the few events an administrator should see.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/time.h"

namespace ferrovane::store {

struct event {
    Time At;
    std::string Text;
};

inline constexpr int64_t maxLogSize = 5242880;

// Formats one line printf-style and writes it to the list and to log.txt.
void logf(const char* fmt, ...) FERROVANE_PRINTF(1, 2);
// The same with a ready text.
void logLine(const std::string& text);

std::vector<event> recentEvents();
std::string logTail(int64_t limit);

using EventSink = std::function<void(const std::string& level, int eventID, const std::string& text)>;
// Every writer of event records calls this; it is writeEventLog unless a test replaced it.
void eventSink(const std::string& level, int eventID, const std::string& text);
void setEventSink(EventSink sink);  // an empty function restores writeEventLog
void writeEventLog(const std::string& level, int eventID, const std::string& text);

void resetLogForTest();  // empties the in-memory list
// Rotates log.txt past `size` bytes instead of maxLogSize; 0 restores maxLogSize.
void setLogRotateSizeForTest(int64_t size);

}  // namespace ferrovane::store
