#pragma once
// Scans sent as another mailbox than the one signed in (the office's shared mailbox): the
// address as people type it, whether Microsoft granted the permission for it, and Graph's
// refusals put in plain words for the person who can mend them.

#include <string>

#include "common/error.h"
#include "store/config.h"

namespace ferrovane::graph {

// The address to send as, trimmed; empty stays empty (the signed-in mailbox). Anything that
// is not one plain email address is refused with a sentence that says so.
Result<std::string> cleanSendAs(const std::string& address);
// Sets SendAs in an edit of the settings. A refusal noted for another address no longer says
// anything about this one, so it goes.
void useSendAs(store::Config& config, const std::string& address);

// True when scans go out as SendAs rather than as the signed-in mailbox itself.
bool sendsAsAnother(const store::Config& config);
// Kind sendDenied while scans are to go out as another mailbox but Microsoft hasn't granted
// Mail.Send.Shared: the text says to sign in again. No error otherwise.
Error sendAsAllowed(const store::Config& config);
// A refusal of Graph's that sending as another mailbox brings (no right to send as it, no
// such mailbox) as an error of kind sendDenied that says who may not send as whom and what a
// Microsoft 365 admin does; it wraps `err`. Any other error comes back as it is.
Error explainSendAsRefusal(const Error& err, const store::Config& config);

}  // namespace ferrovane::graph
