#include "common/text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace ferrovane {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vformat(fmt, args);
    va_end(args);
    return out;
}

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<size_t>(n));
    }
    return out;
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the byte there
// does not start a valid, shortest-form sequence.
size_t decodeUTF8(std::string_view text, size_t i, uint32_t& rune) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t b0 = byte(i);
    size_t len;
    uint32_t min;
    if (b0 < 0x80) { rune = b0; return 1; }
    if ((b0 & 0xE0) == 0xC0) { len = 2; rune = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; rune = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; rune = b0 & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; k++) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (byte(i + k) & 0x3F);
    }
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return len;
}

// Characters outside ASCII that are not shown as themselves: C1 controls, the line and
// paragraph separators, the byte-order mark and other format characters that hide.
bool printableNonASCII(uint32_t r) {
    if (r >= 0x80 && r <= 0xA0) return false;
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
    if (r >= 0x200B && r <= 0x200F) return false;
    if (r >= 0x202A && r <= 0x202E) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    return true;
}

}  // namespace

std::string quote(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        uint32_t r = 0;
        size_t len = decodeUTF8(text, i, r);
        if (len == 0) {
            uint8_t b = static_cast<uint8_t>(text[i]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
            i++;
            continue;
        }
        if (r < 0x80) {
            char c = static_cast<char>(r);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (r < 0x20 || r == 0x7F) {
                        out += "\\x";
                        out += hex[r >> 4];
                        out += hex[r & 0xF];
                    } else {
                        out += c;
                    }
            }
        } else if (printableNonASCII(r)) {
            out.append(text.substr(i, len));
        } else if (r <= 0xFFFF) {
            out += format("\\u%04x", static_cast<unsigned>(r));
        } else {
            out += format("\\U%08x", static_cast<unsigned>(r));
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string toUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string trimSpace(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t b = 0, e = text.size();
    while (b < e && space(text[b])) b++;
    while (e > b && space(text[e - 1])) e--;
    return std::string(text.substr(b, e - b));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string withoutSuffix(std::string_view text, std::string_view suffix) {
    if (endsWith(text, suffix)) text.remove_suffix(suffix.size());
    return std::string(text);
}

std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find_first_of("\r\n"))); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace ferrovane
