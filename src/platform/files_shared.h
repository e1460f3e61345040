#pragma once
// What the two implementations of platform/files.h share. Nothing outside src/platform
// includes this.

#include <cstddef>
#include <string>

#include "common/error.h"
#include "platform/files.h"

namespace ferrovane::platform::detail {

// How many of `want` bytes the next write may take: all of them, unless a test made the
// disk small (setDiskSpaceForTest).
size_t writableBytes(size_t want);
// Called after a write that writableBytes cut short, once the part that fit went in.
void diskFilled();

// Tells the test's watcher (watchFileStepsForTest) that `step` was done; what it returns is
// the step's result. Nothing when no test watches.
Error stepDone(FileStep step);

// A hard link `to` for the file `from`: the platform's call, no fallback.
Error makeLink(const std::string& from, const std::string& to);

}  // namespace ferrovane::platform::detail
