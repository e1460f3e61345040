#pragma once
// The command line: choosing the command, the usage text, and the small helpers the
// commands share (normalizeArgs, say and the two process-wide flags).

#include <string>
#include <vector>

namespace ferrovane::app {

// Nothing may be shown in a window or prompted for (set by install and uninstall only).
extern bool quietMode;
// Standard output leads somewhere (set by setupOutput).
extern bool haveConsole;

// "/quiet" becomes "-quiet": an argument longer than one character that starts with "/"
// and holds no "://" gets a dash in place of the slash. Every other argument is kept.
std::vector<std::string> normalizeArgs(const std::vector<std::string>& args);

void setupOutput();
bool inSessionZero();
// Writes the text and a line break to standard output.
void say(const std::string& text);

// The usage text, every line ending in a line break.
std::string usage();

// Chooses and runs the command for the arguments after the program name; returns the
// process's exit code.
int dispatch(const std::vector<std::string>& args);

}  // namespace ferrovane::app
