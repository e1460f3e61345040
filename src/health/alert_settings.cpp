#include "health/alert_settings.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "common/process.h"
#include "common/text.h"

namespace ferrovane::health {

std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == ',' || c == ';' || c == ' ') {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

Result<std::string> cleanAlertEmail(std::string_view text) {
    std::vector<std::string> pieces = splitList(text);
    if (pieces.size() > 5) return fail("up to 5 alert addresses");
    for (const auto& piece : pieces) {
        if (!RE2::FullMatch(piece, emailPattern())) return fail(quote(piece) + " isn't an email address");
    }
    return join(pieces, ", ");
}

namespace {

// The length of the white-space character at text[i] (ASCII and the Unicode spaces people
// paste from documents and chats, such as the no-break space), or 0.
size_t spaceAt(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return k < text.size() ? static_cast<uint8_t>(text[k]) : 0; };
    uint8_t b = byte(i);
    if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
    if (b == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
    if (b == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;  // U+1680
    if (b == 0xE2 && byte(i + 1) == 0x80) {
        uint8_t c = byte(i + 2);
        if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (b == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
    if (b == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trimUnicodeSpace(std::string_view text) {
    for (size_t n; !text.empty() && (n = spaceAt(text, 0)) > 0;) text.remove_prefix(n);
    for (;;) {
        size_t cut = 0;
        // A space character is at most three bytes long; look for one that ends the text.
        for (size_t len = 1; len <= 3 && len <= text.size(); len++) {
            if (spaceAt(text, text.size() - len) == len) {
                cut = len;
                break;
            }
        }
        if (cut == 0) return text;
        text.remove_suffix(cut);
    }
}

struct URLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

// True when libcurl reads the text as a URL with the scheme http or https and a host.
bool webAddress(const std::string& text) {
    std::unique_ptr<CURLU, URLDeleter> url(curl_url());
    if (!url) return false;
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return false;
    std::unique_ptr<char, CurlFree> scheme(raw);
    std::string lower = toLower(scheme.get());
    if (lower != "http" && lower != "https") return false;
    // libcurl is forgiving where a hook address should not be: it reads "http:///x" as
    // the host x. The text itself must carry "scheme://" and a host before any path.
    if (!startsWith(toLower(text), lower + "://")) return false;
    std::string_view rest = std::string_view(text).substr(lower.size() + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority[0] == ':') return false;
    raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
    std::unique_ptr<char, CurlFree> host(raw);
    return host && host.get()[0] != '\0';
}

}  // namespace

Result<std::string> cleanWebhook(std::string_view text) {
    std::string trimmed(trimUnicodeSpace(text));
    if (trimmed.empty()) return std::string();
    // A NUL byte would cut the text short for libcurl; such a text is no address anyway.
    if (trimmed.find('\0') == std::string::npos && webAddress(trimmed)) return trimmed;
    return fail("the webhook must be an http:// or https:// address");
}

}  // namespace ferrovane::health
