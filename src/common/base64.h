#pragma once
// Base64 through OpenSSL, in the forms Ferrovane meets: the standard alphabet with padding
// (SMTP AUTH, stored secrets, Graph bodies) and the URL-safe one without padding (JOSE, PKCE).

#include <optional>
#include <string>
#include <string_view>

namespace ferrovane {

std::string encodeBase64(std::string_view bytes);
// None unless the text is padded base64 and nothing else (an SMTP client's response must be
// exact).
std::optional<std::string> decodeBase64Exact(std::string_view text);
// Blanks and line breaks are skipped, and a decoding failure keeps what was decoded before it:
// what the bytes are for then fails on its own (unprotecting a damaged secret, parsing a
// damaged certificate).
std::string decodeBase64(std::string_view text);

std::string base64url(std::string_view bytes);
// Nothing but what decodes: "" for text that is not unpadded base64url.
std::string decodeBase64url(std::string_view text);

}  // namespace ferrovane
