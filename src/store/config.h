#pragma once
// The settings record `Config`, kept in memory behind one lock and saved as config.json in
// the data folder at every change.

#include <functional>
#include <string>

#include "common/error.h"
#include "common/time.h"

namespace ferrovane::store {

struct Config {
    int Port = 25;
    std::string Account;
    std::string RefreshToken;  // base64 of the protected token
    bool AllowLarge = false;
    bool LargeGranted = false;
    std::string SizeError;
    Time SizeErrorAt;
    std::string AlertEmail;
    std::string Webhook;
    bool AcceptTLS = false;
    std::string SignInError;
    Time SignInErrorAt;
    Time LastRefresh;
    Time LastReceived;
    std::string LastCopier;
    Time LastSent;
    std::string LastFailure;
    Time LastFailureAt;
    int64_t FailedTotal = 0;
};

// The file's text for a record, exactly as saved.
std::string encodeConfig(const Config& config);
// Reads the keys it knows from JSON text into `config`; others are ignored. False when the
// text is not a JSON object (nothing is read then).
bool decodeConfig(std::string_view text, Config& config);

std::string dataDir();
// A config.json that exists but cannot be read or decoded gives the defaults; before
// anything replaces it, it is set aside as config.json.bad, and the log says so.
void loadConfig();
Config getConfig();
void updateConfig(const std::function<void(Config&)>& edit);
// Writes the record; the caller holds the settings lock. Only updateConfig calls it.
Error saveConfigLocked();

// Puts the in-memory record back to its defaults (for tests that load several times).
void resetConfigForTest();

}  // namespace ferrovane::store
