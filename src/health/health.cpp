#include "health/health.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "build_config.h"
#include "common/process.h"
#include "common/text.h"
#include "graph/certificate.h"
#include "graph/sign_in_mode.h"
#include "health/text.h"

namespace ferrovane::health {

namespace {

const std::string noAppRegistration = format(
    "Ferrovane has no Microsoft app registration yet, so it can't sign in. A Microsoft 365 admin creates one once "
    "(the setup page shows how); then enter its two IDs under step 1 of the setup page at http://localhost:%d.",
    uiPort);

int rank(const std::string& level) {
    if (level == "warn") return 1;
    if (level == "setup") return 2;
    if (level == "error") return 3;
    return 0;
}

std::string stuckText(int64_t count, const Time& firstReceived, const std::string& firstErr) {
    std::string text = format("%s waiting to send since %s.", scans(count).c_str(), when(firstReceived).c_str());
    if (!firstErr.empty()) text += " Last error: " + firstErr + ".";
    return format("%s Ferrovane keeps trying.", text.c_str());
}

// From 30 days before the certificate Ferrovane signs in with ends: a warning, and once it has
// ended an error; each says what to do, which depends on whether a new one waits for Microsoft.
std::optional<std::pair<const char*, std::string>> certificateEnd(const Time& now, const store::Config& config) {
    using namespace std::chrono_literals;
    if (!graph::certificateMode(config) || config.Certificate.empty()) return std::nullopt;
    auto info = graph::certificateInfo(config.Certificate);
    if (!info || now < info->notAfter.add(-30 * 24h)) return std::nullopt;
    const std::string end = day(info->notAfter);
    const bool renewing = !config.NewCertificate.empty();
    if (now >= info->notAfter) {
        return std::make_pair(
            "error", renewing
                         ? format("The certificate Ferrovane signs in with ended on %s and Microsoft 365 hasn't "
                                  "accepted the new one yet, so scans wait in the queue. Upload the new certificate "
                                  "(under step 1 of the setup page) to the app registration.",
                                  end.c_str())
                         : format("The certificate Ferrovane signs in with ended on %s, so Microsoft 365 no longer "
                                  "accepts it and scans wait in the queue. Make a new one under step 1 of the setup "
                                  "page and upload it to the app registration.",
                                  end.c_str()));
    }
    return std::make_pair(
        "warn", renewing ? format("The certificate Ferrovane signs in with ends on %s and Microsoft 365 hasn't accepted "
                                  "the new one yet. Upload the new certificate (under step 1 of the setup page) to the "
                                  "app registration before then.",
                                  end.c_str())
                         : format("The certificate Ferrovane signs in with ends on %s. Make a new one under step 1 of "
                                  "the setup page and upload it to the app registration before then; the current one "
                                  "keeps working until Microsoft has accepted the new one.",
                                  end.c_str()));
}

}  // namespace

Health checkHealth(const Time& now, int64_t queueCount, const Time& firstReceived, const std::string& firstErr,
                   const store::Config& config, const std::string& listenerErr, bool hasAppID) {
    using namespace std::chrono_literals;
    // Compared through add rather than since: a far-off time (a damaged record) must not
    // overflow the difference.
    Health health;
    auto add = [&](const char* kind, const char* level, std::string text) {
        health.Problems.push_back(Problem{kind, level, std::move(text)});
    };

    if (!hasAppID) {
        // A build that names its download site lost the app it was made for; any other copy
        // signs in through the organization's own app registration, which is set up once.
        if (*build::downloadURL != '\0') {
            add("app", "error",
                format("This copy of Ferrovane is missing its Microsoft app ID. Download it again from %s.",
                       build::downloadURL));
        } else {
            add("app", "setup", noAppRegistration);
        }
    }
    if (config.Account.empty()) {
        add("setup", "setup", "Not signed in to Microsoft 365 yet, so scans can't be sent.");
    } else if (!config.SignInError.empty() && graph::certificateMode(config)) {
        add("certificate", "error",
            format("Microsoft 365 doesn't accept this PC's certificate sign-in (since %s), so scans wait in the queue. "
                   "%s",
                   when(config.SignInErrorAt).c_str(), config.SignInError.c_str()));
    } else if (!config.SignInError.empty()) {
        add("signin", "error",
            format("Microsoft 365 needs a new sign-in (since %s). Scans are kept and send after someone signs in "
                   "again. %s",
                   when(config.SignInErrorAt).c_str(), config.SignInError.c_str()));
    }
    if (auto ends = certificateEnd(now, config)) add("expiry", ends->first, ends->second);
    if (!config.SendDenied.empty() && !config.Account.empty()) {
        add("sending", "error",
            format("Microsoft 365 refuses to send the scans (since %s): %s", when(config.SendDeniedAt).c_str(),
                   config.SendDenied.c_str()));
    }
    if (!listenerErr.empty()) {
        add("listen", "error", format("Not receiving scans from copiers: %s.", listenerErr.c_str()));
    }
    if (queueCount > 0 && !firstReceived.isZero() && now > firstReceived.add(15min) &&
        config.SignInError.empty() && config.SendDenied.empty()) {
        add("stuck", "error", stuckText(queueCount, firstReceived, firstErr));
    }
    if (!config.LastFailureAt.isZero() && now < config.LastFailureAt.add(24h)) {
        add("failed", "warn",
            format("A scan couldn't be delivered (%s): %s. It's kept in the failed folder.",
                   when(config.LastFailureAt).c_str(), config.LastFailure.c_str()));
    }

    int highest = 0;
    for (const auto& p : health.Problems) highest = std::max(highest, rank(p.Level));
    static const char* const states[] = {"ok", "warn", "setup", "error"};
    static const char* const summaries[] = {"Working", "Working, but needs a look", "Setup isn't finished",
                                            "Not working"};
    health.State = states[highest];
    health.Summary = summaries[highest];
    return health;
}

json::Record problemRecord(const Problem& problem) {
    json::Record r = json::Record::object();
    r["kind"] = problem.Kind;
    r["level"] = problem.Level;
    r["text"] = problem.Text;
    return r;
}

json::Record healthRecord(const Health& health) {
    json::Record r = json::Record::object();
    r["state"] = health.State;
    r["summary"] = health.Summary;
    json::Record list = json::Record::array();
    for (const auto& p : health.Problems) list.push_back(problemRecord(p));
    r["problems"] = std::move(list);
    return r;
}

}  // namespace ferrovane::health
