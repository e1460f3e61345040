#pragma once
// The system's words for a Windows error code, for the texts people read.

#include <string>

namespace ferrovane::platform {

// FormatMessageW's text for `code` in UTF-8, without the line end and final full stop
// (our texts go on after it); "Windows error <code>" when the system has no words for it.
std::string windowsErrorText(unsigned long code);

}  // namespace ferrovane::platform
