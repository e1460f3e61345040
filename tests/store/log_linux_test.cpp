// The activity log's Linux side: its file mode, a full disk as the kernel's file size limit
// shows it, and the journal's priorities.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "log_fixture.h"
#include "platform/linux/journal.h"
#include "store/log.h"
#include "support/files.h"

namespace ferrovane::store {
namespace {

using testing::fileMode;
using testing::readFile;

TEST_F(ActivityLog, TheLogFileIsOwnerOnly) {
    logLine("Sent a scan to it@contoso.example.");
    EXPECT_EQ(fileMode(logFile()), 0600);
}

// A full disk, as far as write() can tell: a file size limit that takes only part of a line.
TEST_F(ActivityLog, ALineTheFileSizeLimitTookOnlyInPartIsCutOffAgain) {
    logLine("Listening for the copier on port 25");
    const std::string before = readFile(logFile());
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = before.size() + 10;
    setrlimit(RLIMIT_FSIZE, &tight);
    logLine("Couldn't save a scan from 10.0.0.5: no space left on the disk");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(readFile(logFile()), before);

    // Space again: the next line starts on a line of its own; the lost one is still shown.
    logLine("Sent a scan to it@contoso.example");
    EXPECT_EQ(readFile(logFile()), before + stamp + "Sent a scan to it@contoso.example\r\n");
    EXPECT_EQ(recentEvents().size(), 3u);
}

TEST(EventSink, LevelsMapToJournalPriorities) {
    struct Case {
        const char* level;
        int priority;
    };
    const Case cases[] = {{"error", 3}, {"warn", 4}, {"info", 6}, {"", 6}, {"Error", 6}, {"warning", 6}, {"debug", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(platform::journalPriority(c.level), c.priority);
    }
}

}  // namespace
}  // namespace ferrovane::store
