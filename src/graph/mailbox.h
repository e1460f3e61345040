#pragma once
// Where a scan goes out from, in one place: the Graph path of the mailbox whose sendMail it
// is posted to, the mailbox a large scan's draft is made in, and the address it is sent as:
// the signed-in mailbox ("/me"), the mailbox it may send as (SendAs), or unattended the
// configured one ("/users/{address}").

#include <string>

#include "store/config.h"

namespace ferrovane::graph {

struct Sending {
    std::string sendPath;   // "/me" or "/users/{address}": where sendMail is posted
    std::string draftPath;  // the same: where a large scan's draft, attachments and send go
    std::string from;       // the address in From (and Sender, where one is needed)
    // The draft's "from" when it goes out as another mailbox than the one it is made in;
    // empty when it goes out as its own.
    std::string draftFrom;
};

// How scans go out with these settings.
Sending sendingFor(const store::Config& config);

}  // namespace ferrovane::graph
