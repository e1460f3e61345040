#include "relay/fixes.h"

#include <vector>

#include "common/text.h"

namespace ferrovane::relay {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool allSpace(std::string_view text) {
    for (char c : text)
        if (!isSpace(c)) return false;
    return true;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) i++;
        size_t start = i;
        while (i < text.size() && !isSpace(text[i])) i++;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

bool validSize(std::string_view value) {
    if (value.empty() || value.size() > 9) return false;
    for (char c : value)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string fixCommand(std::string_view line) {
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    std::string upper = toUpper(text);
    if ((startsWith(upper, "HELO") || startsWith(upper, "EHLO")) && allSpace(text.substr(4))) {
        return std::string(text.substr(0, 4)) + " copier";
    }
    if (startsWith(upper, "MAIL FROM:")) return "MAIL FROM:<>" + mailParams(text.substr(10));
    return std::string(line);
}

std::string mailParams(std::string_view text) {
    std::string trimmed = trimSpace(text);
    std::string_view rest = trimmed;
    std::string_view params;
    if (startsWith(rest, "<")) {
        size_t close = rest.find('>');
        if (close != std::string_view::npos) params = rest.substr(close + 1);
    } else {
        size_t gap = rest.find_first_of(" \t");
        if (gap != std::string_view::npos) params = rest.substr(gap);
    }
    std::vector<std::string> kept;
    for (std::string_view word : words(params)) {
        std::string upper = toUpper(word);
        size_t eq = upper.find('=');
        if (eq == std::string::npos) continue;
        std::string_view key = std::string_view(upper).substr(0, eq);
        std::string_view value = std::string_view(upper).substr(eq + 1);
        if (key == "SIZE" && validSize(value)) kept.push_back("SIZE=" + std::string(value));
    }
    if (kept.empty()) return "";
    // Appended rather than `" " + join(...)`, which g++ 12 warns about (-Wrestrict) in a
    // Release build.
    std::string out = " ";
    out += join(kept, " ");
    return out;
}

std::string fixReply(std::string_view bytes) {
    static constexpr std::string_view marker = "250-AUTH ";
    size_t at = bytes.find(marker);
    if (at == std::string_view::npos) return std::string(bytes);
    if (at != 0 && bytes[at - 1] != '\n') return std::string(bytes);
    size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) return std::string(bytes);
    std::string out(bytes.substr(0, lf + 1));
    out += "250-AUTH=";
    out += bytes.substr(at + marker.size(), lf + 1 - (at + marker.size()));
    out += bytes.substr(lf + 1);
    return out;
}

}  // namespace ferrovane::relay
