// Records in the Windows event log, read back where the system keeps them (Wine keeps none).
#include "platform/windows/win32.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace ferrovane::platform {
namespace {

struct Record {
    WORD type;
    DWORD id;
    std::wstring text;
};

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The newest record of the source Ferrovane whose one string is `text`, among the latest
// records of the Application log; nothing when the log keeps no records at all.
std::optional<Record> findRecord(const std::wstring& text, bool& logIsEmpty) {
    logIsEmpty = true;
    HANDLE log = OpenEventLogW(nullptr, L"Application");
    if (log == nullptr) return std::nullopt;
    std::vector<BYTE> buffer(256 * 1024);
    DWORD read = 0, needed = 0;
    std::optional<Record> found;
    if (ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                      static_cast<DWORD>(buffer.size()), &read, &needed)) {
        for (DWORD at = 0; at < read && !found;) {
            auto* record = reinterpret_cast<EVENTLOGRECORD*>(buffer.data() + at);
            logIsEmpty = false;
            auto* source = reinterpret_cast<const wchar_t*>(record + 1);
            auto* strings = reinterpret_cast<const wchar_t*>(buffer.data() + at + record->StringOffset);
            if (std::wstring(source) == L"Ferrovane" && record->NumStrings == 1 && strings == text) {
                found = Record{record->EventType, record->EventID & 0xffff, strings};
            }
            at += record->Length;
        }
    }
    CloseEventLog(log);
    return found;
}

TEST(WindowsEventLog, RecordsCarryTheirTypeIdAndText) {
    struct Case {
        const char* level;
        int id;
        WORD type;
    };
    const Case cases[] = {
        {"error", 20, EVENTLOG_ERROR_TYPE},
        {"warn", 60, EVENTLOG_WARNING_TYPE},
        {"info", 2, EVENTLOG_INFORMATION_TYPE},
        {"debug", 90, EVENTLOG_INFORMATION_TYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        std::string text = "Ferrovane test record " + std::to_string(GetTickCount64()) + " " + c.level;
        writeEventLog(c.level, c.id, text);
        bool logIsEmpty = true;
        auto record = findRecord(wide(text), logIsEmpty);
        if (logIsEmpty) GTEST_SKIP() << "no event log records to read back: Wine stores none";
        ASSERT_TRUE(record);
        EXPECT_EQ(record->type, c.type);
        EXPECT_EQ(record->id, static_cast<DWORD>(c.id));
    }
}

}  // namespace
}  // namespace ferrovane::platform
