#pragma once
// The settings record `Config`, kept in memory behind one lock and saved as config.json in
// the data folder at every change. The three facts about traffic (`LastReceived`,
// `LastCopier`, `LastSent`) change with every scan: while the facts writer runs, a change of
// those alone reaches the file within a second instead of before updateConfig returns.

#include <functional>
#include <string>
#include <vector>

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
    // Scans that went out but whose files couldn't be removed from the queue (by spool name):
    // never sent again, and not counted as waiting.
    std::vector<std::string> SentNotRemoved;
    // The organization's own app registration: its application (client) ID and the tenant it
    // lives in. Empty means the build's app ID and the "organizations" authority.
    std::string AppID;
    std::string Tenant;
    // Why Microsoft last refused to send from the mailbox (a permission a person must change),
    // and since when; empty once a scan went out again.
    std::string SendDenied;
    Time SendDeniedAt;
    // The address scans go out as: a shared mailbox (or another one) the signed-in account may
    // send as. Empty means the signed-in mailbox.
    std::string SendAs;
    // True when the last token reply with a scope granted Mail.Send.Shared.
    bool SendAsGranted = false;
    // The way in: empty signs in as a mailbox (delegated); "certificate" sends unattended as
    // Mailbox, signing in as the app with this PC's certificate. In that mode Account holds
    // Mailbox, since the configured mailbox is what "signed in" means everywhere else.
    std::string Mode;
    std::string Mailbox;
    // The certificate it signs in with (base64 of the DER) and its private key (base64 of the
    // key protected with `protect`), and a newer pair made to replace them that Microsoft has
    // not accepted yet: until it has, the older pair keeps signing in.
    std::string Certificate;
    std::string CertificateKey;
    std::string NewCertificate;
    std::string NewCertificateKey;

    friend bool operator==(const Config&, const Config&) = default;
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
// Applies the edit at once in memory and saves the file before it returns, unless the edit
// changed nothing but the traffic facts and the facts writer runs: then the writer saves it.
void updateConfig(const std::function<void(Config&)>& edit);
// Writes the record as it is now; the caller holds the save lock, which keeps one writer of
// config.json at a time. Only the save paths of updateConfig and the facts writer call it.
Error saveConfigLocked();

// The facts writer: a background task that saves changed traffic facts within a second.
// Started by the run loop once the settings are loaded; stopping it saves what is pending.
void startFactsWriter();
void stopFactsWriter();

// Puts the in-memory record back to its defaults (for tests that load several times).
void resetConfigForTest();

}  // namespace ferrovane::store
