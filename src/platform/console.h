#pragma once
// Where the command line's text goes, and whether anybody is there to see it.

namespace ferrovane::platform {

// True when standard output leads somewhere: a terminal, a file or a pipe.
bool haveStandardOutput();

// True when nobody is there to answer a prompt or look at a window: no terminal on standard
// input and no desktop session (started by a management agent, cron or ssh without a tty).
bool inSessionZero();

}  // namespace ferrovane::platform
