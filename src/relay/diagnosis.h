#pragma once
// Plain-language diagnoses of copiers that went away without sending a scan. People who
// set up a copier see no more than "connection failed" on its panel, so the activity log
// (and, for the TLS cases, the system journal) says what went wrong and what to change.

#include <cstdint>
#include <string>
#include <vector>

namespace ferrovane::relay {

// The kinds of copier problem.
inline constexpr const char* problemSSL = "ssl";              // implicit TLS while TLS is off
inline constexpr const char* problemHandshake = "handshake";  // the implicit TLS handshake failed
inline constexpr const char* problemStartTLS = "starttls";    // STARTTLS while TLS is off
inline constexpr const char* problemTLSLeft = "tls-left";     // encrypted, then left without MAIL
inline constexpr const char* problemLeft = "left";            // plain, then left without MAIL

// The text for people of one kind; `detail` is the handshake error (used by "handshake" only).
std::string problemText(const std::string& kind, const std::string& address, const std::string& detail = "");

// Reports one problem of the copier at `ip`: a line in the activity log and, for every
// kind but "left", a warning (event 60) in the system journal. The same copier and kind
// is reported at most once every 10 minutes, so a copier retrying every few seconds
// does not flood the log.
void copierProblem(const std::vector<uint8_t>& ip, const std::string& kind, const std::string& detail = "");

// Forgets every report made so far.
void resetProblemsForTest();

}  // namespace ferrovane::relay
