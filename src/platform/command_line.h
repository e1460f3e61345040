#pragma once
// Windows hands a program its arguments as one line of text, which the program splits
// again (CommandLineToArgvW, the C runtime). Building that line is plain text work, kept
// here where every platform's tests can check it.

#include <string>
#include <vector>

namespace ferrovane::platform {

// One argument as the Windows rules read it back unchanged: as it is when it has no space,
// tab, line break or double quote and is not empty; otherwise in double quotes, with each
// quote and the backslashes right before a quote (or before the closing quote) escaped.
std::string quoteWindowsArgument(const std::string& arg);
// The arguments quoted and joined by single spaces.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace ferrovane::platform
