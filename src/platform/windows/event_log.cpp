// Event records go to the Windows event log under the source Ferrovane. Registering the
// source is the installer's; without it Windows still keeps the record.

#include <mutex>

#include "platform/platform.h"
#include "platform/windows/win32.h"

namespace ferrovane::platform {

namespace {

std::mutex eventLogMu;
HANDLE eventSource = nullptr;  // opened once, kept for the life of the process

WORD eventType(EventLevel level) {
    switch (level) {
        case EventLevel::error:
            return EVENTLOG_ERROR_TYPE;
        case EventLevel::warning:
            return EVENTLOG_WARNING_TYPE;
        case EventLevel::information:
            break;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

void writeEventLog(const std::string& level, int eventID, const std::string& text) {
    WORD type = eventType(eventLevel(level));
    std::wstring message = widen(text);
    const wchar_t* strings[] = {message.c_str()};
    std::lock_guard lock(eventLogMu);
    // A source that cannot be opened loses this record; the next one tries again.
    if (eventSource == nullptr) eventSource = RegisterEventSourceW(nullptr, L"Ferrovane");
    if (eventSource == nullptr) return;
    // Logging never stops the caller: a record that cannot be written is dropped.
    (void)ReportEventW(eventSource, type, 0, static_cast<DWORD>(eventID), nullptr, 1, 0, strings, nullptr);
}

}  // namespace ferrovane::platform
