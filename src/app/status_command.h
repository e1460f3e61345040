#pragma once
// `ferrovane status`: the running service's status document as a short report or as JSON,
// with an exit code that monitoring tools can test.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace ferrovane::app {

struct statusProblem {
    std::string Kind, Level, Text;
};

// What the command reads of the status document; other keys are ignored.
struct statusView {
    std::string State;  // of "health"
    std::string Summary;
    std::vector<statusProblem> Problems;
    std::string Computer;
    std::string Version;
    std::string Account;
    std::string SendAs;  // empty: scans go out as Account
    int64_t Port = 0;
    bool Listening = false;
    bool AcceptTLS = false;
    std::vector<std::string> Addresses;
    int64_t Queue = 0;
    int64_t Failed = 0;
    Time LastReceived;  // zero when null or missing
    std::string LastCopier;
    Time LastSent;
    std::string AlertTo;
    std::string Webhook;
    std::string AppID;
    std::string Tenant;
    std::string AppSource;  // "own", "build" or "none"; empty from a service that doesn't say
    std::string Mode;       // "delegated" or "certificate"; empty from a service that doesn't say
    Time CertificateEnds;   // of the certificate in use; zero when there is none
    bool RenewalWaits = false;  // a new certificate waits for Microsoft to accept it
};

// The view of a status document; none when the text is not JSON or a key has the wrong type.
std::optional<statusView> decodeStatusView(const std::string& body);
// The report, every line ending in a line break.
std::string formatStatus(const statusView& view);
// 0 for "ok", 1 for "warn", 2 for anything else.
int exitCode(const std::string& state);

// Runs the command; writes to `out` and returns the exit code (0 to 3).
int statusCommand(const std::vector<std::string>& args, std::FILE* out);

}  // namespace ferrovane::app
