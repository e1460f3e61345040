#pragma once
// The platform's half of lockDataFolder.

#include <string>

#include "common/error.h"

namespace ferrovane::platform {

// Locks the file `name` in the folder `dir`, made when missing, for the rest of the
// process: true when this process holds the lock now, false when another process does.
// The lock is never released: it goes with the process.
Result<bool> holdFileLock(const std::string& dir, const std::string& name);

}  // namespace ferrovane::platform
