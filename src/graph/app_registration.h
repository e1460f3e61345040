#pragma once
// The two IDs of an organization's own app registration, as people type or paste them on the
// setup page or the command line: checked, trimmed and lower-cased, or refused with a
// sentence that says what is expected.

#include <string>

#include "common/error.h"

namespace ferrovane::graph {

// A GUID of 36 characters. An empty text stays empty: back to the build's app ID.
Result<std::string> cleanAppID(const std::string& text);
// A directory (tenant) ID (a GUID) or a domain name such as contoso.onmicrosoft.com. An empty
// text and "organizations" give "": the default authority.
Result<std::string> cleanTenant(const std::string& text);

}  // namespace ferrovane::graph
