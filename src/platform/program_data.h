#pragma once
// The ProgramData folder a test put in place of the system's (setProgramDataForTest,
// platform.h). Nothing outside src/platform includes this.

#include <string>

namespace ferrovane::platform::detail {

// The folder a test named, or "" while the system's is in use.
std::string programDataForTest();

}  // namespace ferrovane::platform::detail
