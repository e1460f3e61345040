#pragma once
// Alerts: one message for people delivered at once to the system journal, the webhook
// (when one is set) and e-mail through the signed-in mailbox, with a report per channel.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "store/config.h"

namespace ferrovane::health {

struct alert {
    std::string kind;     // what it is about: "signin", "failed", "stuck", "listen", "working", "test"
    std::string level;    // "info", "warn" or "error": the journal record's priority
    uint32_t eventID = 0;
    std::string title;    // a short phrase for the e-mail subject and the webhook text
    std::string message;  // the full text for people
    bool mail = true;     // false for alerts about the Microsoft 365 sign-in itself
};

// Per channel: "sent", "off", or what went wrong.
struct alertResult {
    std::string EventLog;
    std::string Webhook;
    std::string Email;
    friend bool operator==(const alertResult&, const alertResult&) = default;
};

// {"event_log","webhook","email"} in that order.
json::Record alertResultRecord(const alertResult& result);

// Delivers one alert on every channel; never fails, each channel's outcome is in the result.
alertResult raise(const alert& a);

// The alert of the setup page's "Send a test alert" button.
alertResult testAlert();

// Where e-mail alerts go: AlertEmail when set, else the signed-in mailbox.
std::string alertTo(const store::Config& config);

// The alert e-mail, every line ended by CR LF.
std::string alertMessage(const std::vector<std::string>& to, const std::string& computer, const alert& a);

// Posts the alert as JSON to the webhook. Errors never contain the address: Teams and Slack
// webhook addresses carry their key.
Error postWebhook(const std::string& url, const std::string& computer, const alert& a,
                  const store::Config& config);
// The JSON that postWebhook sends.
std::string webhookPayload(const std::string& computer, const alert& a, const store::Config& config);

// Tests shorten the webhook's 15-second limit; zero restores it.
void setWebhookTimeoutForTest(std::chrono::milliseconds timeout);

}  // namespace ferrovane::health
