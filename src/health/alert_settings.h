#pragma once
// The checks that clean the alert settings before they are saved, shared by the setup
// page's alert form and the install options.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ferrovane::health {

// Cuts a text at every comma, semicolon and space; empty pieces are dropped, the order kept.
// Tabs and line breaks do not separate.
std::vector<std::string> splitList(std::string_view text);

// The recipients as typed, checked one by one and joined with ", ". Blank gives "".
Result<std::string> cleanAlertEmail(std::string_view text);

// The webhook address as typed, trimmed; only http and https addresses that name a host
// pass. Blank gives "".
Result<std::string> cleanWebhook(std::string_view text);

}  // namespace ferrovane::health
