#include "graph/mailbox.h"

#include <cctype>

#include "common/text.h"
#include "graph/sign_in_mode.h"

namespace ferrovane::graph {

namespace {

// The mailbox as one path segment: what is not plain in an address is percent-encoded.
std::string pathSegment(const std::string& mailbox) {
    std::string out;
    for (unsigned char c : mailbox) {
        bool plain = std::isalnum(c) || c == '@' || c == '.' || c == '-' || c == '_';
        out += plain ? std::string(1, static_cast<char>(c)) : format("%%%02X", c);
    }
    return out;
}

}  // namespace

Sending sendingFor(const store::Config& config) {
    // Unattended, the app acts on the configured mailbox; a person's sign-in on its own.
    if (certificateMode(config)) {
        std::string path = "/users/" + pathSegment(config.Mailbox);
        return {path, path, config.Mailbox};
    }
    return {"/me", "/me", config.Account};
}

}  // namespace ferrovane::graph
