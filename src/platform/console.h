#pragma once
// Where the command line's text goes, and whether anybody is there to see it. The decisions
// (haveConsole, quietMode, when to show a window) are the command line's own (app/commands).

#include <cstdio>
#include <string>
#include <string_view>

namespace ferrovane::platform {

// Writes UTF-8 text to the stream and flushes it. Windows: a console gets it through the
// wide-character call, since a console shows bytes in its own code page (the OEM one, not
// UTF-8) and would garble every letter beyond ASCII, the system's own error words included; a
// file or pipe gets the UTF-8 bytes.
void writeText(std::FILE* stream, std::string_view text);

// True when standard output leads somewhere: a console or terminal, a file or a pipe.
bool haveStandardOutput();

// Attaches to the console of the process that started us and makes it standard output and
// standard error, for the C runtime too. False when there is none to attach to (always on
// Linux, where standard output is whatever whoever started us gave us).
bool attachParentConsole();

// True when nobody is there to answer a prompt or look at a window. Windows: the process
// runs in session 0 (services, remote-management agents running as SYSTEM). Linux: no
// terminal on standard input and no desktop session (a management agent, cron, ssh without
// a tty).
bool inSessionZero();

// Shows the text to the person at the computer and returns once they have seen it. Windows:
// a message box captioned "Ferrovane" with an OK button. Linux: standard output.
void showMessage(const std::string& text);

}  // namespace ferrovane::platform
