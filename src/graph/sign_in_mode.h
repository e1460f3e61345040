#pragma once
// Which way Ferrovane signs in to Microsoft 365: as a mailbox (delegated: a person signs in on
// the setup page, the default), or unattended as the organization's app registration with a
// certificate whose key never leaves this PC, sending as a configured mailbox. Switching signs
// the other way out and keeps the queue.

#include <string>

#include "common/error.h"
#include "graph/endpoints.h"
#include "store/config.h"

namespace ferrovane::graph {

inline constexpr const char* certificateModeName = "certificate";
// Why a sign-in as a mailbox doesn't start, or doesn't count, while Ferrovane sends unattended.
inline constexpr const char* sendsUnattended =
    "Ferrovane sends the scans unattended with this PC's certificate, so a sign-in as a mailbox doesn't count. To "
    "sign in as a mailbox instead, choose that under step 1 of the setup page first.";

bool certificateMode(const store::Config& config);
// The app and tenant a person's sign-in (in the browser or with a code) goes through, or why
// none can start: no app registration, or Ferrovane sends unattended.
Result<SignInApp> personSignInApp(const store::Config& config);
// "certificate" or "delegated", as the status document names them.
std::string modeName(const store::Config& config);

// An address to send as, trimmed and lower-cased, or a refusal that says what is expected.
Result<std::string> cleanMailbox(const std::string& text);

// Sends unattended as `mailbox` from now on. Needs the organization's own app registration
// with its tenant; makes the certificate when there is none yet.
Error useCertificate(const std::string& mailbox);
// Back to signing in as a mailbox: nothing is sent until someone signs in. The certificate stays.
void useDelegated();
// A new certificate: the first one, or one that takes over from the current one once
// Microsoft has accepted it (until then the current one keeps signing in). The public
// certificate to upload is written to certificateFile().
Error makeNewCertificate();

// "Ferrovane.cer" in the data folder: the certificate to upload, as DER.
std::string certificateFile();
// That certificate's stored form: the one waiting for Microsoft, else the one in use; "" when none.
std::string certificateToUpload(const store::Config& config);
// Writes certificateToUpload to certificateFile (nothing when there is none).
Error writeCertificateFile();

// The Exchange Online PowerShell that lets the app send as the configured mailbox and no other
// (RBAC for Applications), for an admin to run; "" outside certificate mode.
std::string scopeCommands(const store::Config& config);

}  // namespace ferrovane::graph
