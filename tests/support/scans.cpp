/*
 * Builds a mail message in memory: pseudo-random bytes are turned into base64 lines and set
 * between MIME headers and boundaries. Nothing depends on the clock or a random device, so the
 * same arguments give the same message in every run.
 */
#include "support/scans.h"

#include <cstdint>

namespace ferrovane::testing {

std::string copierScan(int n, size_t bytes) {
    std::string raw(bytes, '\0');
    // The state of this xorshift generator must not be zero, or every byte would be zero.
    uint32_t x = 2463534242u + n;
    for (auto& c : raw) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    b64.reserve(bytes * 4 / 3 + bytes / 38 + 8);
    size_t line = 0;
    for (size_t i = 0; i < raw.size(); i += 3) {
        uint32_t v = uint8_t(raw[i]) << 16;
        if (i + 1 < raw.size()) v |= uint8_t(raw[i + 1]) << 8;
        if (i + 2 < raw.size()) v |= uint8_t(raw[i + 2]);
        b64 += digits[(v >> 18) & 63];
        b64 += digits[(v >> 12) & 63];
        // A last group of one byte gives two characters and "==", one of two bytes gives three and
        // "=".
        b64 += i + 1 < raw.size() ? digits[(v >> 6) & 63] : '=';
        b64 += i + 2 < raw.size() ? digits[v & 63] : '=';
        // 19 groups of four make 76 characters, the longest base64 line MIME allows.
        if (++line == 19) {
            b64 += "\r\n";
            line = 0;
        }
    }
    std::string m;
    m += "From: Copier <copier@office.example>\r\n";
    m += "To: boss@contoso.example\r\n";
    m += "Subject: Scan " + std::to_string(n) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: multipart/mixed; boundary=\"b0und4ry\"\r\n\r\n";
    m += "--b0und4ry\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nScanned document.\r\n";
    m += "--b0und4ry\r\nContent-Type: application/pdf; name=\"scan" + std::to_string(n) + ".pdf\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "Content-Disposition: attachment; filename=\"scan" + std::to_string(n) + ".pdf\"\r\n\r\n";
    m += b64;
    // A boundary must start a line, and the last base64 line may have no ending yet.
    m += "\r\n--b0und4ry--\r\n";
    return m;
}

}  // namespace ferrovane::testing
