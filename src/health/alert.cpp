/*
 * Delivers an alert to the event sink, the webhook and e-mail in turn, and collects one outcome
 * text per channel. Test alerts take the same path through raise, which reads the settings and
 * host name once and passes them on. A webhook or e-mail failure becomes that channel's text in
 * the result and doesn't stop the steps after it.
 */
#include "health/alert.h"

#include "common/process.h"
#include "common/text.h"
#include "graph/send.h"
#include "health/alert_settings.h"
#include "platform/platform.h"
#include "relay/sender_address.h"
#include "store/log.h"

namespace ferrovane::health {

json::Record alertResultRecord(const alertResult& result) {
    json::Record r = json::Record::object();
    r["event_log"] = result.EventLog;
    r["webhook"] = result.Webhook;
    r["email"] = result.Email;
    return r;
}

std::string alertTo(const store::Config& config) {
    return config.AlertEmail.empty() ? config.Account : config.AlertEmail;
}

std::string alertMessage(const std::vector<std::string>& to, const std::string& computer, const alert& a) {
    std::string out;
    // The placeholder only has to make a valid From: graph::sendMIME swaps in the signed-in
    // account's address and keeps the display name.
    out += format("From: Ferrovane <%s>\r\n", relay::placeholderSender);
    out += "To: " + join(to, ", ") + "\r\n";
    out += format("Subject: Ferrovane on %s: %s\r\n", computer.c_str(), a.title.c_str());
    out += "Date: " + Time::now().local().rfc5322() + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "\r\n";
    out += a.message + "\r\n";
    out += "\r\n";
    out += format("The setup page is at http://localhost:%d on %s.\r\n", uiPort, computer.c_str());
    out += "\r\n";
    out += "This alert comes from Ferrovane. To change where alerts go, open the setup page and look under Alerts.\r\n";
    return out;
}

namespace {

std::string emailAlert(const store::Config& config, const std::string& computer, const alert& a) {
    std::string to = alertTo(config);
    if (!a.mail) return "not possible: the Microsoft 365 sign-in is the problem";
    // AlertEmail can be set while nobody is signed in, so a recipient alone isn't enough: the mail
    // goes out through Account.
    if (to.empty() || config.Account.empty()) return "off: not signed in";
    if (!config.SignInError.empty()) return "not possible: Microsoft 365 needs a new sign-in";
    // One list fills both the To header and the envelope, so envelopeRecipients can match the
    // addresses and leave them in To.
    std::vector<std::string> rcpts = splitList(to);
    // Straight to Graph, not through the queue: an alert about a stuck queue must not wait
    // behind it.
    if (Error err = graph::send(alertMessage(rcpts, computer, a), rcpts)) {
        store::logf("Couldn't email the alert to %s: %s", to.c_str(), err.text().c_str());
        return err.text();
    }
    return "sent";
}

}  // namespace

alertResult raise(const alert& a) {
    store::Config config = store::getConfig();
    std::string computer = platform::hostname();
    alertResult result;

    store::eventSink(a.level, static_cast<int>(a.eventID), a.message);
    result.EventLog = "sent";

    if (config.Webhook.empty()) {
        result.Webhook = "off";
    } else if (Error err = postWebhook(config.Webhook, computer, a, config)) {
        store::logf("Couldn't send the alert to the webhook: %s", err.text().c_str());
        result.Webhook = err.text();
    } else {
        result.Webhook = "sent";
    }

    result.Email = emailAlert(config, computer, a);

    // A test alert skips this line, but its webhook and e-mail failures are still logged above.
    if (a.kind != "test") store::logf("Alert: %s", a.message.c_str());
    return result;
}

alertResult testAlert() {
    alert a;
    a.kind = "test";
    a.level = "info";
    a.eventID = 90;
    a.title = "test alert";
    // With false, emailAlert would stop at its first check and the test would never try the
    // mailbox.
    a.mail = true;
    a.message = format(
        "This is a test alert from Ferrovane on %s. If something stops scans getting through, an alert like this one "
        "says what and what to do.",
        platform::hostname().c_str());
    return raise(a);
}

}  // namespace ferrovane::health
