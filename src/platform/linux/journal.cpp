// Event records go to the system journal with our identifier and the event id as a field,
// so `journalctl SYSLOG_IDENTIFIER=Ferrovane FERROVANE_EVENT_ID=20` finds them.

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <mutex>

#include "platform/linux/journal.h"
#include "platform/platform.h"

namespace ferrovane::platform {

namespace {
std::mutex journalMu;
}  // namespace

int journalPriority(const std::string& level) {
    switch (eventLevel(level)) {
        case EventLevel::error:
            return LOG_ERR;
        case EventLevel::warning:
            return LOG_WARNING;
        case EventLevel::information:
            break;
    }
    return LOG_INFO;
}

void writeEventLog(const std::string& level, int eventID, const std::string& text) {
    int priority = journalPriority(level);
    std::lock_guard lock(journalMu);
    // No journal (a container, a foreground run without systemd) loses the record; logging
    // must never stop the caller, so the result is not looked at.
    (void)sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=Ferrovane",
                          "FERROVANE_EVENT_ID=%d", eventID, nullptr);
}

}  // namespace ferrovane::platform
