#pragma once
// The Graph request layer: every Graph request but the chunk upload goes through `call`.

#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace ferrovane::graph {

// "Microsoft 365 said %d: %s": kind ErrorKind::graph, code() the HTTP status.
Error graphError(int status, const std::string& msg);
// A scan no retry can help: kind ErrorKind::unreadable, text of `cause`, wrapping it.
Error unreadableError(const Error& cause);

// Sends one Graph request with the access token. When `out` is given, a successful
// reply's JSON is decoded into it. The body becomes the request's own (pass a scan's with
// std::move: it is not copied again).
Error call(const std::string& method, const std::string& url, const std::string& contentType, std::string body,
           json::Table* out = nullptr);

bool permanent(const Error& err);
Result<std::string> whoAmI();

}  // namespace ferrovane::graph
