#pragma once
// The Graph request layer: every Graph request but the chunk upload goes through `call`.

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace ferrovane::graph {

struct HttpResponse;

// "Microsoft 365 said %d: %s": kind ErrorKind::graph, code() the HTTP status. When Graph
// asked to wait (Retry-After), the error wraps one of kind retryAfter with the seconds; when
// its reply named an error code, one of kind graphCode.
Error graphError(int status, const std::string& msg, int retryAfterSeconds = 0, const std::string& code = "");
// graphError for a refusing reply, with the wait its Retry-After header asks for.
Error replyError(const HttpResponse& response, const std::string& msg, const std::string& code = "");
// How long Graph asked to wait before the next request, if it did.
std::optional<std::chrono::seconds> retryAfter(const Error& err);
// The error code Graph's refusal named ("ErrorSendAsDenied"); empty when it named none.
std::string graphCode(const Error& err);
// The longest wait a reply can ask of the sender.
inline constexpr std::chrono::seconds longestRetryAfter{3600};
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
