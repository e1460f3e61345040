#include "graph/send_as.h"

#include <re2/re2.h>

#include <algorithm>

#include "common/process.h"
#include "common/text.h"
#include "graph/call.h"
#include "graph/sign_in_mode.h"

namespace ferrovane::graph {

namespace {

bool sameAddress(const std::string& a, const std::string& b) { return toLower(a) == toLower(b); }

std::string deniedText(const store::Config& config) {
    const char* account = config.Account.c_str();
    const char* sendAs = config.SendAs.c_str();
    // Sending through the mailbox's own sendMail also takes Full Access, Microsoft says; a
    // large scan's draft needs only Send as. One message names both, so one visit mends it.
    return format("Microsoft 365 doesn't let %s send as %s. A Microsoft 365 admin allows it in the Exchange admin "
                  "center: Recipients > Mailboxes > %s > Delegation, add %s under Send as and under Read and manage "
                  "(Full Access). It can take up to an hour to apply; the scans wait in the queue until then and go "
                  "out by themselves.",
                  account, sendAs, sendAs, account);
}

std::string noMailboxText(const store::Config& config) {
    return format("Microsoft 365 has no mailbox %s for %s to send the scans as. Check the address under \"Send scans "
                  "as\" in step 1 of the setup page at http://localhost:%d; the scans wait in the queue until then.",
                  config.SendAs.c_str(), config.Account.c_str(), uiPort);
}

}  // namespace

Result<std::string> cleanSendAs(const std::string& address) {
    std::string clean = trimSpace(address);
    if (clean.empty()) return clean;
    // It goes into a Graph path and a From field: printable ASCII only, and one address.
    bool printable = std::all_of(clean.begin(), clean.end(), [](char c) { return c > ' ' && c < 127; });
    if (!printable || !RE2::FullMatch(clean, emailPattern())) {
        return fail(quote(clean) + " isn't an email address: enter the address of the mailbox to send as, such as "
                                   "scans@contoso.com");
    }
    return clean;
}

void useSendAs(store::Config& config, const std::string& address) {
    if (!sameAddress(config.SendAs, address)) config.SendDenied.clear();
    config.SendAs = address;
}

bool sendsAsAnother(const store::Config& config) {
    // Unattended, the app sends as its own configured mailbox: sending as another is a
    // person's sign-in's.
    if (certificateMode(config)) return false;
    return !config.SendAs.empty() && !sameAddress(config.SendAs, config.Account);
}

Error sendAsAllowed(const store::Config& config) {
    if (!sendsAsAnother(config) || config.SendAsGranted) return {};
    return Error(format("Scans are set to go out as %s, but Microsoft hasn't given Ferrovane the permission to send "
                        "as another mailbox (Mail.Send.Shared) for %s yet. Sign in again under step 1 of the setup "
                        "page at http://localhost:%d to allow it; the scans wait in the queue until then.",
                        config.SendAs.c_str(), config.Account.c_str(), uiPort),
                 ErrorKind::sendDenied);
}

Error explainSendAsRefusal(const Error& err, const store::Config& config) {
    if (!err || !sendsAsAnother(config) || !err.is(ErrorKind::graph)) return err;
    std::string code = graphCode(err);
    // No right to send as the mailbox, or (through its own sendMail) to use it at all.
    if (code == "ErrorSendAsDenied" || code == "ErrorAccessDenied") {
        return Error::wrapping(deniedText(config), err, ErrorKind::sendDenied);
    }
    // The address names no mailbox Graph can send from.
    if (code == "ErrorInvalidUser" || code == "MailboxNotEnabledForRESTAPI" || code == "ErrorNonExistentMailbox") {
        return Error::wrapping(noMailboxText(config), err, ErrorKind::sendDenied);
    }
    return err;
}

}  // namespace ferrovane::graph
