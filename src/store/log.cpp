#include "store/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "common/text.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "store/config.h"

namespace ferrovane::store {

namespace {

constexpr size_t maxEvents = 200;
constexpr size_t recentCount = 30;

std::mutex eventsMu;
std::deque<event> events;  // oldest first, guarded by eventsMu

// Only the rename of a full log.txt happens under this lock; lines are written without it.
std::mutex rotateMu;
std::atomic<int64_t> rotateSize{maxLogSize};

std::mutex sinkMu;
EventSink sink;  // empty means writeEventLog; guarded by sinkMu

std::string logPath() { return platform::joinPath(dataDir(), "log.txt"); }
std::string oldLogPath() { return platform::joinPath(dataDir(), "log.old.txt"); }

// Called by every line whose write left its file over the limit. Lines of several tasks
// can cross the limit together, and each of them sees a big file; only the one that finds
// its own file still named log.txt renames it. The others find log.txt gone or already a
// new, short file and leave it alone, so log.old.txt is never replaced by a fresh log.
void rotate(const platform::FileID& written) {
    std::lock_guard lock(rotateMu);
    std::string path = logPath();
    auto current = platform::fileID(path);
    if (!current || *current != written) return;
    (void)platform::renameFile(path, oldLogPath(), platform::Replace::yes);
}

void appendLine(const Time& at, const std::string& text) {
    std::string line = at.local().dateTime() + "  " + text + "\r\n";
    // One write per line, so lines of different tasks never mix; a part of a line that a
    // full disk took is cut off again (platform::appendLine).
    auto appended = platform::appendLine(logPath(), line);
    if (!appended) return;  // the line stays in memory only
    if (appended->size > rotateSize.load()) rotate(appended->file);
}

void record(const Time& at, std::string text) {
    {
        std::lock_guard lock(eventsMu);
        events.push_back(event{at, text});
        while (events.size() > maxEvents) events.pop_front();
    }
    appendLine(at, text);
}

}  // namespace

void logf(const char* fmt, ...) {
    Time at = Time::now();
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    record(at, std::move(text));
}

void logLine(const std::string& text) { record(Time::now(), text); }

std::vector<event> recentEvents() {
    std::lock_guard lock(eventsMu);
    std::vector<event> out;
    out.reserve(std::min(events.size(), recentCount));
    for (auto it = events.rbegin(); it != events.rend() && out.size() < recentCount; ++it) out.push_back(*it);
    return out;
}

std::string logTail(int64_t limit) {
    // Lines appended while it is read are left for the next call, so the answer stays
    // within the limit.
    auto end = platform::readFileEnd(logPath(), limit);
    if (!end) return "The log is empty.\r\n";
    std::string out = std::move(end->bytes);
    if (!end->whole) {
        size_t nl = out.find('\n');
        if (nl != std::string::npos) out.erase(0, nl + 1);
    }
    return out;
}

void eventSink(const std::string& level, int eventID, const std::string& text) {
    EventSink current;
    {
        std::lock_guard lock(sinkMu);
        current = sink;
    }
    if (current) {
        current(level, eventID, text);
    } else {
        writeEventLog(level, eventID, text);
    }
}

void setEventSink(EventSink replacement) {
    std::lock_guard lock(sinkMu);
    sink = std::move(replacement);
}

void writeEventLog(const std::string& level, int eventID, const std::string& text) {
    platform::writeEventLog(level, eventID, text);
}

void setLogRotateSizeForTest(int64_t size) { rotateSize.store(size > 0 ? size : maxLogSize); }

void resetLogForTest() {
    std::lock_guard lock(eventsMu);
    events.clear();
}

}  // namespace ferrovane::store
