#pragma once
// The setup page's actions that change settings.

#include "common/error.h"
#include "web/server.h"

namespace ferrovane::web {

// "Sign in with Microsoft": {"auth_url"}, the page at Microsoft to open.
Result<ActionValue> browserLoginAction();
// "Allow scans over 3 MB": the status document, or {"auth_url"} when the signed-in mailbox
// must sign in again to grant Mail.ReadWrite.
Result<ActionValue> setAllowLarge(bool on);
// "Accept SSL/TLS from copiers": saved, then the copier listener restarted.
Result<ActionValue> setAcceptTLS(bool on);
// "Send scans as": the address checked, then saved (empty: the signed-in mailbox). The status
// document, or {"auth_url"} when the signed-in mailbox must sign in again to grant
// Mail.Send.Shared.
Result<ActionValue> setSendAs(const std::string& address);
// The organization's own app registration: both IDs checked, then saved; a change signs out
// and ends a device sign-in that waits for the old app. The status document.
Result<ActionValue> setApp(const std::string& appID, const std::string& tenant);
// The way in: "delegated" (sign in as a mailbox) or "certificate" (send unattended as
// `mailbox`); switching signs the other way out. The status document.
Result<ActionValue> setMode(const std::string& mode, const std::string& mailbox);
// A new certificate (the first, or one to take over from the current one). The status document.
Result<ActionValue> newCertificateAction();

}  // namespace ferrovane::web

namespace ferrovane::web {

// "Send a test alert": the alertResult record of the three channels.
Result<ActionValue> testAlertAction();

}  // namespace ferrovane::web
