#pragma once
// Sign-in failures explained for the office staff who read the setup page.

#include <string>

namespace ferrovane::graph {

std::string explainAuthError(const std::string& error, const std::string& description);
std::string aadstsCode(const std::string& description, const std::string& fallback);
// Whether the identity platform's description names the code "AADSTS…" whole, not as the
// beginning of a longer one (AADSTS90002 is not AADSTS900023).
bool hasErrorCode(const std::string& description, const std::string& code);

}  // namespace ferrovane::graph
