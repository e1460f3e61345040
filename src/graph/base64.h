#pragma once
// Base64 as Microsoft's protocols and our settings use it, through OpenSSL: the standard
// alphabet with padding (stored secrets, Graph bodies) and the URL-safe one without padding
// (JOSE, PKCE).

#include <string>
#include <string_view>

namespace ferrovane::graph {

std::string encodeBase64(std::string_view bytes);
// A decoding failure keeps what was decoded before it: what the bytes are for then fails on
// its own (unprotecting a damaged secret, parsing a damaged certificate).
std::string decodeBase64(std::string_view text);
std::string base64url(std::string_view bytes);
// Nothing but what decodes: "" for text that is not unpadded base64url.
std::string decodeBase64url(std::string_view text);

}  // namespace ferrovane::graph
