#pragma once
// Running the system's administration tools (systemctl, useradd, ufw, ...) from the
// installer. They are looked up through PATH; the service itself never runs any.

#include <string>
#include <vector>

#include "common/error.h"

namespace ferrovane::platform {

struct ToolOutput {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs the tool with standard input from /dev/null and waits for it. An error only when it
// could not be started at all (not found, not executable).
Result<ToolOutput> runTool(const std::vector<std::string>& args);
// Runs the tool; an error when it cannot be started or exits with another code than 0.
// The error says which command failed and the tool's first line of output.
Error runToolChecked(const std::vector<std::string>& args);
// Starts the tool and leaves it running (it is not waited for); failures are ignored.
void startTool(const std::vector<std::string>& args);
// True when a program of this name is on PATH.
bool haveTool(const std::string& name);

}  // namespace ferrovane::platform
