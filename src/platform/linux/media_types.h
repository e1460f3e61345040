#pragma once
// The system's table of media types on Linux, in the mime.types format: one media type a
// line, followed by its extensions; "#" starts a comment.

#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::platform {

// The extensions (lower case) that a table in that format gives the media type, in the
// table's order; empty when it gives none.
std::vector<std::string> extensionsInMimeTypes(std::string_view table, std::string_view mediaType);

}  // namespace ferrovane::platform
