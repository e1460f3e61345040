#pragma once
// Base64 (RFC 4648, standard alphabet, padded) for AUTH, through OpenSSL.

#include <optional>
#include <string>
#include <string_view>

namespace ferrovane::smtp {

std::string encodeBase64(std::string_view data);
// None when the text is not valid padded base64.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace ferrovane::smtp
