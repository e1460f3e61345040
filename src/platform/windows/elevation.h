#pragma once
// Test builds put stand-ins here for what Wine cannot show: Wine runs every program as an
// elevated administrator and has no elevation prompt. An empty member keeps the system's
// call. The shipped program never sets them.

#include <functional>
#include <string>

#include "common/error.h"

namespace ferrovane::platform {

struct ElevationStandIns {
    // In place of the process token's answer.
    std::function<bool()> elevated;
    // In place of the shell's "runas" and the wait for the elevated copy: the program and its
    // parameter text; the copy's exit code, or an error as a declined prompt gives.
    std::function<Result<int>(const std::string& program, const std::string& parameters)> runAs;
};
void setElevationStandInsForTest(ElevationStandIns standIns);

}  // namespace ferrovane::platform
