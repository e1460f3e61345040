#include "store/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "common/text.h"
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

std::string logPath() { return dataDir() + "/log.txt"; }
std::string oldLogPath() { return dataDir() + "/log.old.txt"; }

// Called by every line whose write left its file over the limit. Lines of several tasks
// can cross the limit together, and each of them sees a big file; only the one that finds
// its own file still named log.txt renames it. The others find log.txt gone or already a
// new, short file and leave it alone, so log.old.txt is never replaced by a fresh log.
void rotate(const struct stat& written) {
    std::lock_guard lock(rotateMu);
    struct stat current {};
    std::string path = logPath();
    if (stat(path.c_str(), &current) != 0) return;
    if (current.st_dev != written.st_dev || current.st_ino != written.st_ino) return;
    (void)rename(path.c_str(), oldLogPath().c_str());
}

void appendLine(const Time& at, const std::string& text) {
    std::string line = at.local().dateTime() + "  " + text + "\r\n";
    int fd = open(logPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // the line stays in memory only
    // One write per line: O_APPEND puts each write whole at the end, so lines of different
    // tasks never mix. A short write (a full disk) is not continued, for the same reason.
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    struct stat st {};
    bool sized = fstat(fd, &st) == 0;
    // A full disk took only the start of the line: cut it off again, so the next line that
    // fits does not run on from it. Only while it is still the end of the file: a line
    // another task wrote after it is never cut.
    if (n > 0 && static_cast<size_t>(n) < line.size() && sized) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end == st.st_size && ftruncate(fd, end - n) == 0) st.st_size = end - n;
    }
    close(fd);
    if (sized && st.st_size > rotateSize.load()) rotate(st);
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
    int fd = open(logPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "The log is empty.\r\n";
    if (limit < 0) limit = 0;
    int64_t start = 0;
    int64_t want = -1;  // unknown size: read to the end
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        if (st.st_size > limit) start = st.st_size - limit;
        // Lines appended while we read are left for the next call, so the answer stays
        // within the limit.
        want = st.st_size - start;
    }
    std::string out;
    if (want > 0) out.reserve(static_cast<size_t>(want));
    char buf[65536];
    int64_t offset = start;
    while (want < 0 || static_cast<int64_t>(out.size()) < want) {
        size_t chunk = sizeof buf;
        if (want >= 0) chunk = std::min<size_t>(chunk, static_cast<size_t>(want - static_cast<int64_t>(out.size())));
        ssize_t n = pread(fd, buf, chunk, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error keeps what was read
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    close(fd);
    if (start > 0) {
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
