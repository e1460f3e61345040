#pragma once
// JSON that the program writes goes through `json::write`: key tables (`json::Table`) keep
// their keys in ascending order, records (`json::Record`) keep their declared order, and
// "<", ">" and "&" inside strings come out as \u003c, \u003e and \u0026. Bytes that are not
// UTF-8 become U+FFFD instead of failing the write.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/time.h"

namespace ferrovane::json {

using Table = nlohmann::json;
using Record = nlohmann::ordered_json;

// indent < 0: compact, one line; otherwise that many spaces per level, no final line break.
std::string write(const Table& value, int indent = -1);
std::string write(const Record& value, int indent = -1);

// Parses JSON text; nothing (no exception) for text that is not JSON.
std::optional<Table> parse(std::string_view text);

// Reads an RFC 3339 time from a JSON string; the zero time for anything else.
Time readTime(const Table& value);

// A text member of a reply object; empty when missing or not a string.
std::string readText(const Table& object, const char* key);
// An integer member of a reply object, also when sent as a float or a numeric string
// (some identity endpoints do); 0 when missing or unreadable.
int64_t readInteger(const Table& object, const char* key);

}  // namespace ferrovane::json
