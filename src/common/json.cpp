#include "common/json.h"

namespace ferrovane::json {

namespace {

// The escapes only ever meet these characters inside strings: none of them is JSON syntax.
std::string escapeHTML(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string write(const Table& value, int indent) {
    return escapeHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string write(const Record& value, int indent) {
    return escapeHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<Table> parse(std::string_view text) {
    Table value = Table::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Time readTime(const Table& value) {
    if (!value.is_string()) return Time();
    auto t = Time::parseRFC3339(value.get<std::string>());
    return t ? *t : Time();
}

}  // namespace ferrovane::json
