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

// A secret as the settings keep it: protected, then base64.
Result<std::string> protectSetting(std::string_view plain);
// A secret kept by protectSetting, in the clear; empty when it can't be read on this computer.
Secret unprotectSetting(std::string_view stored);

}  // namespace ferrovane::store
