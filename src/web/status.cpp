#include "web/status.h"

#include "common/process.h"
#include "graph/certificate.h"
#include "graph/device_login.h"
#include "graph/endpoints.h"
#include "graph/sign_in_mode.h"
#include "health/alert.h"
#include "health/health.h"
#include "platform/platform.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"
#include "web/copier_port.h"

namespace ferrovane::web {

namespace {

// An absent time is null, never the zero time.
json::Record timeOrNull(const Time& t) { return t.isZero() ? json::Record(nullptr) : json::Record(t.rfc3339()); }

// {"not_after", "sha1", "sha256"} of a stored certificate; null when there is none.
json::Record certificateRecord(const std::string& stored) {
    if (stored.empty()) return json::Record(nullptr);
    auto info = graph::certificateInfo(stored);
    if (!info) return json::Record(nullptr);
    json::Record r;
    r["not_after"] = info->notAfter.rfc3339();
    r["sha1"] = info->sha1;
    r["sha256"] = info->sha256;
    return r;
}

}  // namespace

json::Record status() {
    store::Config config = store::getConfig();
    relay::QueueInfo queue = relay::queueInfo();
    Time now = Time::now();
    std::string listenErr = copierPortError();
    bool ready = !graph::appID(config).empty();
    health::Health verdict =
        health::checkHealth(now, queue.Count, queue.Received, queue.LastErr, config, listenErr, ready);

    // Inserted in ascending key order: the document is a key table, written in that order.
    json::Record doc;
    doc["accept_tls"] = config.AcceptTLS;
    doc["account"] = config.Account;
    std::vector<std::string> addresses = platform::localIPs();
    doc["addresses"] = addresses.empty() ? json::Record(nullptr) : json::Record(addresses);
    doc["alert_email"] = config.AlertEmail;
    doc["alert_to"] = health::alertTo(config);
    doc["allow_large"] = config.AllowLarge;
    doc["app_id"] = graph::appID(config);
    doc["app_source"] = graph::appSource(config);
    doc["certificate"] = certificateRecord(config.Certificate);
    doc["computer"] = platform::hostname();
    json::Record events = json::Record::array();
    for (const auto& e : store::recentEvents()) {
        json::Record item;
        item["at"] = e.At.rfc3339();
        item["text"] = e.Text;
        events.push_back(std::move(item));
    }
    doc["events"] = std::move(events);
    doc["failed"] = relay::failedCount();
    doc["failed_dir"] = relay::failedDir();
    doc["health"] = health::healthRecord(verdict);
    doc["large_granted"] = config.LargeGranted;
    doc["last_copier"] = config.LastCopier;
    doc["last_received"] = timeOrNull(config.LastReceived);
    doc["last_sent"] = timeOrNull(config.LastSent);
    std::string listenNow = copierPortError();
    doc["listen_err"] = listenNow;
    doc["listening"] = listenNow.empty();
    auto login = graph::currentLogin();
    doc["login"] = login ? graph::loginRecord(*login) : json::Record(nullptr);
    doc["mailbox"] = config.Mailbox;
    doc["mode"] = graph::modeName(config);
    doc["new_certificate"] = certificateRecord(config.NewCertificate);
    doc["port"] = config.Port;
    doc["queue"] = queue.Count;
    doc["ready"] = ready;
    doc["scope_commands"] = graph::scopeCommands(config);
    doc["send_as"] = config.SendAs;
    doc["send_as_granted"] = config.SendAsGranted;
    doc["sign_in_error"] = config.SignInError;
    if (config.SizeError.empty()) {
        doc["size_error"] = nullptr;
    } else {
        json::Record sizeError;
        sizeError["at"] = timeOrNull(config.SizeErrorAt);
        sizeError["text"] = config.SizeError;
        doc["size_error"] = std::move(sizeError);
    }
    doc["tenant"] = config.Tenant;
    doc["version"] = version;
    doc["webhook"] = config.Webhook;
    return doc;
}

}  // namespace ferrovane::web
