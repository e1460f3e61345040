#pragma once
// Sign-in failures explained for the office staff who read the setup page.

#include <string>

namespace ferrovane::graph {

std::string explainAuthError(const std::string& error, const std::string& description);
std::string aadstsCode(const std::string& description, const std::string& fallback);

}  // namespace ferrovane::graph
