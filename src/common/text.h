#pragma once
// Small text helpers shared by every subsystem.

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

// Format strings are checked as printf's. The Windows build formats with mingw's C99 printf
// (__USE_MINGW_ANSI_STDIO), not the system C runtime's, which knows neither %zu nor %lld.
#ifdef __MINGW32__
#define FERROVANE_PRINTF(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define FERROVANE_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#endif

namespace ferrovane {

// printf-style formatting into a std::string ("%s" wants a C string: pass .c_str()).
std::string format(const char* fmt, ...) FERROVANE_PRINTF(1, 2);
std::string vformat(const char* fmt, va_list args);

// A text in double quotes with backslash escapes for quotes, backslashes, control
// characters and bytes that are not UTF-8; printable non-ASCII characters are kept ("%q").
std::string quote(std::string_view text);

std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
std::string trimSpace(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// The text without `suffix` at its end ("/x/queue/NAME" of "/x/queue/NAME.eml"); the whole
// text when it doesn't end so.
std::string withoutSuffix(std::string_view text, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The text up to its first line break (CR or LF).
std::string firstLine(std::string_view text);

}  // namespace ferrovane
