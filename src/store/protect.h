#pragma once
// Protection of the stored refresh token, bound to this computer.

#include <string>
#include <string_view>

#include "common/error.h"

namespace ferrovane::store {

Result<std::string> protect(std::string_view plain);
Result<std::string> unprotect(std::string_view sealed);

// A secret in the clear (what unprotect gave back), its bytes wiped before the string lets go
// of its memory.
struct Secret {
    std::string text;
    ~Secret();
};

}  // namespace ferrovane::store
