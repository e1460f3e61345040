#include "health/monitor.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/process.h"
#include "common/text.h"
#include "graph/endpoints.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "health/health.h"
#include "health/text.h"
#include "platform/platform.h"
#include "relay/spool.h"
#include "store/config.h"

namespace ferrovane::health {

namespace {

using namespace std::chrono_literals;

std::mutex monitorMu;  // one pass at a time; guards the state below
monitorState state;

std::mutex sourceMu;
std::function<std::string()> listenerError;

std::string currentListenerError() {
    std::function<std::string()> source;
    {
        std::lock_guard lock(sourceMu);
        source = listenerError;
    }
    return source ? source() : std::string();
}

const char* recoveryReason(const std::string& kind) {
    if (kind == "listen") return "it's receiving scans from copiers again";
    if (kind == "signin") return "Microsoft 365 accepted the sign-in";
    if (kind == "certificate") return "Microsoft 365 accepted the certificate";
    if (kind == "expiry") return "a certificate that doesn't end soon is in use";
    if (kind == "sending") return "Microsoft 365 takes the scans again";
    if (kind == "stuck") return "the waiting scans were sent";
    return "";
}

alert recoveryNotice(const std::string& kind, const std::string& computer) {
    alert a;
    a.kind = "working";
    a.level = "info";
    a.eventID = 1;
    a.title = "working again";
    a.mail = true;
    a.message = format("Ferrovane on %s is working again: %s.", computer.c_str(), recoveryReason(kind));
    return a;
}

alert failedAlertFor(int64_t count, const std::string& computer, const store::Config& config) {
    alert a;
    a.kind = "failed";
    a.level = "error";
    a.eventID = 21;
    a.title = scans(count) + " couldn't be delivered";
    a.mail = true;
    a.message = format(
        "%s on %s couldn't be delivered and Ferrovane stopped trying. The latest: %s. They're kept in %s. After "
        "fixing the cause, click Try failed scans again on the setup page.",
        scans(count).c_str(), computer.c_str(), config.LastFailure.c_str(), relay::failedDir().c_str());
    return a;
}

// Refreshes the sign-in once a day, so a token that is used rarely does not lapse. A refused
// certificate is tried again on every pass: once an admin has uploaded it, scans go out
// within the minute.
void refreshDaily(const Time& now, store::Config& config) {
    bool due = config.LastRefresh.isZero() || now > config.LastRefresh.add(24h);
    bool certificateRefused = graph::certificateMode(config) && !config.SignInError.empty();
    if (!config.SignInError.empty() && !certificateRefused) return;
    if (config.Account.empty() || graph::appID(config).empty() || !(due || certificateRefused)) return;
    // A failed refresh shows up as SignInError when it needs a person; otherwise the next
    // pass tries again.
    (void)graph::refreshNow();
    config = store::getConfig();
}

}  // namespace

void setListenerError(std::function<std::string()> source) {
    std::lock_guard lock(sourceMu);
    listenerError = std::move(source);
}

alert problemAlert(const std::string& kind, const std::string& level, const std::string& text,
                   const std::string& computer) {
    alert a;
    a.kind = kind;
    // Every problem the monitor alerts is raised as an error, but a certificate that is yet to end.
    a.level = kind == "expiry" && level == "warn" ? "warn" : "error";
    a.message = format("Ferrovane on %s: %s", computer.c_str(), text.c_str());
    // E-mail goes through the very sign-in these are about.
    a.mail = kind != "signin" && kind != "certificate" && !(kind == "expiry" && a.level == "error");
    if (kind == "certificate") {
        a.eventID = 10;
        a.title = "Microsoft 365 doesn't accept the certificate";
    } else if (kind == "expiry") {
        a.eventID = 10;
        a.title = a.level == "warn" ? "the certificate for Microsoft 365 ends soon"
                                    : "the certificate for Microsoft 365 has ended";
    } else if (kind == "signin") {
        a.eventID = 10;
        a.title = "Microsoft 365 needs a new sign-in";
    } else if (kind == "sending") {
        // A permission in Microsoft 365, like a sign-in that needs a person.
        a.eventID = 10;
        a.title = "Microsoft 365 refuses to send the scans";
    } else if (kind == "stuck") {
        a.eventID = 30;
        a.title = "scans are waiting to send";
    } else if (kind == "listen") {
        a.eventID = 40;
        a.title = "not receiving scans from copiers";
    }
    return a;
}

void monitorOnce(const Time& now) {
    std::lock_guard lock(monitorMu);
    store::Config config = store::getConfig();

    if (!state.started) {
        state.started = true;
        state.active.clear();
        state.failedSeen = config.FailedTotal;  // failures from before the start are not alerted
        state.failedAlert = Time();
    }

    refreshDaily(now, config);

    relay::QueueInfo queue = relay::queueInfo();
    Health verdict = checkHealth(now, queue.Count, queue.Received, queue.LastErr, config, currentListenerError(),
                                 !graph::appID(config).empty());
    std::string computer = platform::hostname();
    std::map<std::string, const Problem*> byKind;
    for (const auto& p : verdict.Problems) byKind.emplace(p.Kind, &p);

    for (const char* kind : {"signin", "certificate", "expiry", "sending", "listen", "stuck"}) {
        auto problem = byKind.find(kind);
        auto outstanding = state.active.find(kind);
        if (problem != byKind.end()) {
            // A problem that got worse (a certificate that was ending has ended) is alerted at once.
            bool worse = outstanding != state.active.end() && outstanding->second.level == "warn" &&
                         problem->second->Level == "error";
            if (outstanding == state.active.end() || now >= outstanding->second.alerted.add(24h) || worse) {
                state.active[kind] = {now, problem->second->Level};
                raise(problemAlert(kind, problem->second->Level, problem->second->Text, computer));
            }
        } else if (outstanding != state.active.end()) {
            state.active.erase(outstanding);
            raise(recoveryNotice(kind, computer));
        }
    }

    int64_t newFailures = config.FailedTotal - state.failedSeen;
    if (newFailures > 0 && (state.failedAlert.isZero() || now >= state.failedAlert.add(1h))) {
        state.failedSeen = config.FailedTotal;
        state.failedAlert = now;
        raise(failedAlertFor(newFailures, computer, config));
    }
}

void monitor(StopSignal stop) {
    constexpr auto period = std::chrono::seconds(60);
    auto next = std::chrono::steady_clock::now() + period;
    monitorOnce(Time::now());
    for (;;) {
        auto left = std::max<std::chrono::steady_clock::duration>(next - std::chrono::steady_clock::now(), {});
        bool woken = monitorWake().waitFor(left, stop);
        if (stop.closed()) return;
        if (!woken) {
            // Ticks missed during a long pass are merged into this one.
            auto t = std::chrono::steady_clock::now();
            while (next <= t) next += period;
        }
        monitorOnce(Time::now());
    }
}

monitorState monitorStateForTest() {
    std::lock_guard lock(monitorMu);
    return state;
}

void resetMonitorForTest() {
    std::lock_guard lock(monitorMu);
    state = monitorState();
}

}  // namespace ferrovane::health
