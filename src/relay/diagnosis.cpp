/*
 * Words the problems seen on copier connections and reports them without flooding the log.
 * copierProblem builds a key from the address and the kind, drops a repeat that comes too soon,
 * and otherwise has problemText write the message for the log and, for most kinds, the event sink.
 * The table of last reports is shared between threads and guarded by problemMu.
 */
#include "relay/diagnosis.h"

#include <chrono>
#include <map>
#include <mutex>

#include "common/text.h"
#include "common/time.h"
#include "relay/local_network.h"
#include "store/log.h"

namespace ferrovane::relay {

namespace {

constexpr auto reportEvery = std::chrono::minutes(10);
constexpr int copierEventID = 60;

// When each copier address and kind was last reported ("192.168.1.20 ssl"). One entry per
// copier and kind, so it stays as small as the office.
std::mutex problemMu;
// Call only with problemMu held. The table is never deleted, so a thread still reporting while the
// process exits can't find it destroyed.
std::map<std::string, Time>& lastProblem() {
    static auto* table = new std::map<std::string, Time>();
    return *table;
}

}  // namespace

// `detail` appears only in the handshake text. A kind not matched below, problemLeft among them,
// gets the closing text about leaving without a scan.
std::string problemText(const std::string& kind, const std::string& address, const std::string& detail) {
    const char* a = address.c_str();
    if (kind == problemSSL) {
        return format(
            "The copier at %s tried to connect with SSL/TLS, which Ferrovane doesn't accept with the current "
            "settings, so it couldn't send. In the copier's email settings turn SSL/TLS off, or turn on 'Accept "
            "SSL/TLS from copiers' on this page.",
            a);
    }
    if (kind == problemHandshake) {
        return format(
            "An SSL/TLS connection from the copier at %s failed (%s). The copier may only support an old TLS "
            "version or may be checking the certificate; turn off certificate checking in its email settings, or "
            "turn SSL/TLS off there.",
            a, detail.c_str());
    }
    if (kind == problemStartTLS) {
        return format(
            "The copier at %s asked for STARTTLS encryption, which Ferrovane doesn't offer with the current "
            "settings, so it couldn't send. In the copier's email settings turn SSL/TLS/STARTTLS off, or turn on "
            "'Accept SSL/TLS from copiers' on this page.",
            a);
    }
    if (kind == problemTLSLeft) {
        return format(
            "The copier at %s connected with encryption but didn't send a scan. If its scans aren't arriving, turn "
            "off certificate checking (\"verify server certificate\") in its email settings, or turn SSL/TLS off "
            "there.",
            a);
    }
    return format(
        "The copier at %s connected and left without sending a scan. That's normal for a copier's connection "
        "test. If a scan from it didn't arrive, check the copier's error message; a wrong SSL/TLS or port setting "
        "is the usual cause.",
        a);
}

void copierProblem(const std::vector<uint8_t>& ip, const std::string& kind, const std::string& detail) {
    std::string address = ipText(ip);
    // The kind is part of the key, so an SSL report doesn't hold back a handshake report from the
    // same copier. `detail` is not, so a repeat with another cause is still held back.
    std::string key = address + " " + kind;
    {
        std::lock_guard lock(problemMu);
        Time now = Time::now();
        auto& table = lastProblem();
        auto it = table.find(key);
        // A dropped repeat leaves the stored time alone: after a report at 10:00, one at 10:09 is
        // dropped and one at 10:10 goes out.
        if (it != table.end() && now.since(it->second) < reportEvery) return;
        // Stored under the same lock as the check, so two threads with the same key can't both
        // report.
        table[key] = now;
    }
    // Written after the lock is released: the log has locks of its own.
    std::string text = problemText(kind, address, detail);
    store::logf("%s", text.c_str());
    if (kind != problemLeft) store::eventSink("warn", copierEventID, text);
}

void resetProblemsForTest() {
    std::lock_guard lock(problemMu);
    lastProblem().clear();
}

}  // namespace ferrovane::relay
