#pragma once
// What tests may change about protection on Linux.

#include <string>

namespace ferrovane::platform {

// Points the machine id at another file (a missing file counts as no machine id); an empty
// path restores /etc/machine-id. Tests use it to play a second computer.
void setMachineIDPathForTest(const std::string& path);

}  // namespace ferrovane::platform
