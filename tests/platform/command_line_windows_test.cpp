// What Windows itself makes of the command lines we build: every argument comes back whole.
#include "platform/windows/win32.h"  // first: windows.h before shellapi.h

#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace ferrovane::platform {
namespace {

// The quoting is checked against the system's own splitter, so an error shared by our rules and
// our expected strings would still show up.
TEST(WindowsCommandLine, CommandLineToArgvGivesTheArgumentsBack) {
    // CommandLineToArgvW reads the first argument by simpler rules, without backslash escapes, so
    // the awkward cases stand after the program's path.
    const std::vector<std::string> args = {"C:\\Program Files\\Ferrovane\\Ferrovane.exe",
                                           "install",
                                           "--alert-email",
                                           "a@example.com, b@example.com",
                                           "",
                                           "a\"b",
                                           "C:\\my data\\",
                                           "a\\\\\"b",
                                           "\\\\server\\share\\",
                                           "name=Ferrovane (copier mail)",
                                           "Größe äöü"};
    // The umlauts also test the way through UTF-16 and back.
    std::wstring line = widen(windowsCommandLine(args));
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; i++) back.push_back(narrow(parsed[i]));
    // The pointers and strings are one block, released by a single call, so the texts are copied
    // out first.
    LocalFree(parsed);
    EXPECT_EQ(back, args);
}

}  // namespace
}  // namespace ferrovane::platform
