// The command line Windows hands a program is split again by the program: each argument
// must come back as it was given, whatever quotes, spaces and backslashes it holds.
#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace ferrovane::platform {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"install", "install"},
        {"--port=587", "--port=587"},
        {"C:\\Program Files\\Ferrovane\\Ferrovane.exe", "\"C:\\Program Files\\Ferrovane\\Ferrovane.exe\""},
        {"C:\\data\\", "C:\\data\\"},  // backslashes count only before a quote
        {"C:\\my data\\", "\"C:\\my data\\\\\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"name=Ferrovane (copier mail)", "\"name=Ferrovane (copier mail)\""},
        {"https://hooks.example.com/x?a=1&b=2", "https://hooks.example.com/x?a=1&b=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted);
    }
}

TEST(WindowsCommandLine, JoinsWithSingleSpaces) {
    EXPECT_EQ(windowsCommandLine({"install", "--alert-email", "a@example.com, b@example.com", ""}),
              "install --alert-email \"a@example.com, b@example.com\" \"\"");
    EXPECT_EQ(windowsCommandLine({}), "");
}

}  // namespace
}  // namespace ferrovane::platform
