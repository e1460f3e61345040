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

std::string readText(const Table& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t readInteger(const Table& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
    }
    if (it->is_string()) {
        try {
            return std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

}  // namespace ferrovane::json
