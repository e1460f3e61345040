#include "graph/mailbox.h"

#include "graph/http.h"
#include "graph/send_as.h"
#include "graph/sign_in_mode.h"

namespace ferrovane::graph {

namespace {

// An address as one Graph path segment: "@" as it is, and what isn't a letter, a digit or one
// of "-._~" percent-encoded ("#" as %23), so that no address reaches another path.
std::string userSegment(const std::string& address) {
    std::string escaped = queryEscape(address), out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped.compare(i, 3, "%40") == 0) {
            out += '@';
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

}  // namespace

Sending sendingFor(const store::Config& config) {
    // Unattended, the app acts on the configured mailbox itself.
    if (certificateMode(config)) {
        std::string path = "/users/" + userSegment(config.Mailbox);
        return {path, path, config.Mailbox, ""};
    }
    if (sendsAsAnother(config)) {
        // sendMail of the mailbox itself; a large scan's draft in the signed-in mailbox, since
        // Microsoft refuses an upload session on a message in another mailbox to a delegated
        // sign-in, and sent from there as the mailbox.
        return {"/users/" + userSegment(config.SendAs), "/me", config.SendAs, config.SendAs};
    }
    return {"/me", "/me", config.Account, ""};
}

}  // namespace ferrovane::graph
