#pragma once
// Reading a whole file in one go, for the settings and the spool.

#include <string>

#include "common/error.h"

namespace ferrovane::store {

// The whole file. A failure carries ErrorKind::system and the errno, so a missing file
// (ENOENT) can be told from one that exists but cannot be read.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace ferrovane::store
