#pragma once
// Small text helpers shared by every subsystem.

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane {

// printf-style formatting into a std::string ("%s" wants a C string: pass .c_str()).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args);

// A text in double quotes with backslash escapes for quotes, backslashes, control
// characters and bytes that are not UTF-8; printable non-ASCII characters are kept ("%q").
std::string quote(std::string_view text);

std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
std::string trimSpace(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace ferrovane
