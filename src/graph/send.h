#pragma once
// Sending one spooled scan as the signed-in mailbox, or as the mailbox it sends as.

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "graph/mailbox.h"
#include "graph/mime.h"

namespace ferrovane::graph {

inline constexpr size_t largeThreshold = 2900000;

// Kind ErrorKind::tooBig; the text says what to do. code() is the size (capped at INT_MAX).
Error tooBigError(size_t size, bool allowLarge);

Error send(const std::string& message, const std::vector<std::string>& rcpts);

// Posts the message through the sendMail of `how`, as its address: From rewritten, Sender and
// Return-Path removed, To, Cc and Bcc reconciled with the envelope. Only the header is
// rewritten; every body goes out exactly as the copier sent it.
Error sendMIME(mime::Message& message, const Sending& how, const std::vector<std::string>& rcpts);

// The recipient lists a message goes out with.
struct Recipients {
    mime::AddressList to;
    mime::AddressList cc;
    mime::AddressList bcc;
};
// Header recipients the envelope names keep their place and spelling; envelope recipients the
// header doesn't show go to Bcc, or all to To when the header shows none of them.
Recipients envelopeRecipients(const mime::Header& header, const std::vector<std::string>& rcpts);
// The same addresses in the same order, compared with Unicode case folding; names are ignored.
bool sameAddresses(const mime::AddressList& a, const mime::AddressList& b);

// Tests of the sender replace `send`; an empty function restores it.
using SendFunc = std::function<Error(const std::string& message, const std::vector<std::string>& rcpts)>;
void setSendForTest(SendFunc fn);
// Whether a scan could go out now: a signed-in mailbox and an access token (which `send`
// then reuses). The sender asks before it reads a scan, so that a large one is not held in
// memory only to learn that nothing can be sent. No error while a test replaces `send`.
Error readyToSend();
// What the sender calls: `send`, or the test's replacement.
Error sendScan(const std::string& message, const std::vector<std::string>& rcpts);

}  // namespace ferrovane::graph
