#pragma once
// The command line: choosing the command, the usage text, and the small helpers the
// commands share (normalizeArgs, say and the two process-wide flags).

#include <functional>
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

// Makes standard output usable if it can (a redirection, a console, the parent's console)
// and sets haveConsole.
void setupOutput();
// True in session 0 (services, management agents): nobody sees a window there.
bool inSessionZero();
// Tells the user: with a console or in quiet mode the text and a line break on standard
// output, otherwise a message box, returning when it is dismissed.
void say(const std::string& text);

// The system's side of the command line's output. A test puts its own calls in: a message
// box needs a desktop, and attaching would take the test's own console. An empty member
// keeps the platform's call (platform/console.h; writeOut writes to standard output).
struct OutputCalls {
    std::function<bool()> haveStandardOutput;
    std::function<bool()> attachParentConsole;
    std::function<bool()> inSessionZero;
    std::function<void(const std::string&)> showMessage;
    std::function<void(const std::string&)> writeOut;
};
void setOutputCallsForTest(OutputCalls calls);

// The usage text, every line ending in a line break, for this platform's executable name
// or another one.
std::string usage();
std::string usage(const std::string& exe);

// Chooses and runs the command for the arguments after the program name; returns the
// process's exit code.
int dispatch(const std::vector<std::string>& args);

}  // namespace ferrovane::app
