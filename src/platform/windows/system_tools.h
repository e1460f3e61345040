#pragma once
// The system's own tools (netsh, rundll32), run by their full path in the system folder
// (System32), never a program of that name from the current folder or PATH: the installer
// runs as an administrator.

#include <string>
#include <vector>

#include "common/error.h"

namespace ferrovane::platform {

struct SystemToolResult {
    unsigned long exitCode = 0;
    std::string output;  // standard output and standard error together, as UTF-8
};

// Runs System32\<name> with the arguments, without a window and with nothing on standard
// input, and waits for it (at most two minutes). An error only when it could not be run.
Result<SystemToolResult> runSystemTool(const std::string& name, const std::vector<std::string>& args);
// The same; an error also when it exits with another code than 0, with the tool's name,
// the code and the first line of what it wrote ("netsh failed with exit code 1 (...)").
Error runSystemToolChecked(const std::string& name, const std::vector<std::string>& args);
// Starts System32\<name> with the arguments and leaves it running; failures are ignored.
void startSystemTool(const std::string& name, const std::vector<std::string>& args);

}  // namespace ferrovane::platform
