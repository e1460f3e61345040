#pragma once
// The From address of the messages Ferrovane writes itself: the test message of the setup
// page and the alert e-mails. It sits in a domain that no mail system delivers to; Graph
// sends as the signed-in mailbox anyway, so it never reaches a recipient.

namespace ferrovane::relay {

inline constexpr const char* placeholderSender = "ferrovane@ferrovane.invalid";

}  // namespace ferrovane::relay
