#include "store/config.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/process.h"
#include "common/signal.h"
#include "common/text.h"
#include "store/log.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace ferrovane::store {

namespace {

std::mutex configMu;
Config shared;  // guarded by configMu

// One writer of config.json at a time. Taken before configMu (never while holding it): a
// save copies the record under configMu and writes the copy with only saveMu held, so the
// copier sessions, which only take configMu, never wait for the disk. Every save copies the
// record after the previous save finished, so the file never goes back to an older state.
std::mutex saveMu;

// Traffic facts changed in memory and not saved yet. Guarded by configMu.
bool factsPending = false;

// The facts writer: its task and its stop, guarded by writerMu, which is taken alone. Never
// destroyed: a process that ends while the writer runs (a service stop past its limit) must
// not meet the destructor of a joinable thread.
struct FactsWriter {
    std::mutex writerMu;
    std::thread task;
    std::optional<StopSignal> stop;
    WakeSignal wake;  // set when facts are pending
};
FactsWriter& factsWriter() {
    static FactsWriter* writer = new FactsWriter();
    return *writer;
}
std::atomic<bool> writerRunning{false};

// At most two saves of facts a second, however many scans come in.
constexpr auto factsPause = std::chrono::milliseconds(500);

constexpr const char* configName = "config.json";
constexpr const char* configBadName = "config.json.bad";

// Set when a config.json that could not be read could not be set aside either: it is then
// never replaced, so the sign-in and settings in it are not lost. Guarded by configMu.
bool keepUnreadableFile = false;


// Each field takes its key's value only when the type fits; anything else (a wrong type, a
// number out of range, null) leaves the field as it was, so one bad key loses nothing else.
void readText(const nlohmann::json& obj, const char* key, std::string& field) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) field = it->get<std::string>();
}

// A list of texts; entries that are no text are left out.
void readTextList(const nlohmann::json& obj, const char* key, std::vector<std::string>& field) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return;
    field.clear();
    for (const auto& item : *it) {
        if (item.is_string()) field.push_back(item.get<std::string>());
    }
}

void readFlag(const nlohmann::json& obj, const char* key, bool& field) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_boolean()) field = it->get<bool>();
}

template <class Int>
void readInteger(const nlohmann::json& obj, const char* key, Int& field) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) field = static_cast<Int>(v);
    } else if (it->is_number_integer()) {
        auto v = it->get<int64_t>();
        if (v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max()) field = static_cast<Int>(v);
    }
}

void readTimeField(const nlohmann::json& obj, const char* key, Time& field) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return;
    // readTime gives the zero time for text that is no time; such text keeps the old value.
    Time t = json::readTime(*it);
    if (!t.isZero() || Time::parseRFC3339(it->get<std::string>())) field = t;
}

// True when `after` differs from `before` only in the traffic facts.
bool onlyFactsChanged(Config before, const Config& after) {
    if (before == after) return false;
    before.LastReceived = after.LastReceived;
    before.LastCopier = after.LastCopier;
    before.LastSent = after.LastSent;
    return before == after;
}

// Saves the record as it is now. After a failed save the facts count as pending, so the
// writer's next save or its stop tries again; any change reaches the file with the next
// save that works.
Error saveNow() {
    std::lock_guard save(saveMu);
    Error err = saveConfigLocked();
    if (err) {
        std::lock_guard lock(configMu);
        factsPending = true;
    }
    return err;
}

// Saves the pending facts, if any.
void saveFacts() {
    {
        std::lock_guard lock(configMu);
        if (!factsPending) return;
    }
    (void)saveNow();
}

void writeFacts(StopSignal stop) {
    while (!stop.closed()) {
        if (!factsWriter().wake.waitFor(std::chrono::hours(1), stop)) continue;
        saveFacts();
        stop.waitFor(factsPause);
    }
    saveFacts();
}

}  // namespace

std::string encodeConfig(const Config& c) {
    json::Record r = json::Record::object();
    r["port"] = c.Port;
    if (!c.Account.empty()) r["account"] = c.Account;
    if (!c.RefreshToken.empty()) r["refresh_token"] = c.RefreshToken;
    if (c.AllowLarge) r["allow_large"] = true;
    if (c.LargeGranted) r["large_granted"] = true;
    if (!c.SizeError.empty()) r["size_error"] = c.SizeError;
    r["size_error_at"] = c.SizeErrorAt.rfc3339();
    if (!c.AlertEmail.empty()) r["alert_email"] = c.AlertEmail;
    if (!c.Webhook.empty()) r["webhook"] = c.Webhook;
    if (c.AcceptTLS) r["accept_tls"] = true;
    if (!c.SignInError.empty()) r["sign_in_error"] = c.SignInError;
    r["sign_in_error_at"] = c.SignInErrorAt.rfc3339();
    r["last_refresh"] = c.LastRefresh.rfc3339();
    r["last_received"] = c.LastReceived.rfc3339();
    if (!c.LastCopier.empty()) r["last_copier"] = c.LastCopier;
    r["last_sent"] = c.LastSent.rfc3339();
    if (!c.LastFailure.empty()) r["last_failure"] = c.LastFailure;
    r["last_failure_at"] = c.LastFailureAt.rfc3339();
    if (c.FailedTotal != 0) r["failed_total"] = c.FailedTotal;
    if (!c.SentNotRemoved.empty()) r["sent_not_removed"] = c.SentNotRemoved;
    if (!c.AppID.empty()) r["app_id"] = c.AppID;
    if (!c.Tenant.empty()) r["tenant"] = c.Tenant;
    if (!c.SendDenied.empty()) r["send_denied"] = c.SendDenied;
    r["send_denied_at"] = c.SendDeniedAt.rfc3339();
    if (!c.SendAs.empty()) r["send_as"] = c.SendAs;
    if (c.SendAsGranted) r["send_as_granted"] = true;
    if (!c.Mode.empty()) r["mode"] = c.Mode;
    if (!c.Mailbox.empty()) r["mailbox"] = c.Mailbox;
    if (!c.Certificate.empty()) r["certificate"] = c.Certificate;
    if (!c.CertificateKey.empty()) r["certificate_key"] = c.CertificateKey;
    if (!c.NewCertificate.empty()) r["new_certificate"] = c.NewCertificate;
    if (!c.NewCertificateKey.empty()) r["new_certificate_key"] = c.NewCertificateKey;
    return json::write(r, 2);
}

bool decodeConfig(std::string_view text, Config& c) {
    // Only the top-level keys and lists of plain values are ever used, so deeper values are
    // dropped while parsing: a hostile file of deeply nested brackets then costs a few bytes
    // per level, not a tree.
    nlohmann::json::parser_callback_t keepTopLevel = [](int depth, nlohmann::json::parse_event_t event,
                                                        nlohmann::json&) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) return depth == 0;
        if (event == E::array_start) return depth <= 1;
        return depth <= 2;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end(), keepTopLevel, false);
    } catch (const std::exception&) {
        return false;
    }
    if (doc.is_discarded() || !doc.is_object()) return false;
    readInteger(doc, "port", c.Port);
    readText(doc, "account", c.Account);
    readText(doc, "refresh_token", c.RefreshToken);
    readFlag(doc, "allow_large", c.AllowLarge);
    readFlag(doc, "large_granted", c.LargeGranted);
    readText(doc, "size_error", c.SizeError);
    readTimeField(doc, "size_error_at", c.SizeErrorAt);
    readText(doc, "alert_email", c.AlertEmail);
    readText(doc, "webhook", c.Webhook);
    readFlag(doc, "accept_tls", c.AcceptTLS);
    readText(doc, "sign_in_error", c.SignInError);
    readTimeField(doc, "sign_in_error_at", c.SignInErrorAt);
    readTimeField(doc, "last_refresh", c.LastRefresh);
    readTimeField(doc, "last_received", c.LastReceived);
    readText(doc, "last_copier", c.LastCopier);
    readTimeField(doc, "last_sent", c.LastSent);
    readText(doc, "last_failure", c.LastFailure);
    readTimeField(doc, "last_failure_at", c.LastFailureAt);
    readInteger(doc, "failed_total", c.FailedTotal);
    readTextList(doc, "sent_not_removed", c.SentNotRemoved);
    readText(doc, "app_id", c.AppID);
    readText(doc, "tenant", c.Tenant);
    readText(doc, "send_denied", c.SendDenied);
    readTimeField(doc, "send_denied_at", c.SendDeniedAt);
    readText(doc, "send_as", c.SendAs);
    readFlag(doc, "send_as_granted", c.SendAsGranted);
    readText(doc, "mode", c.Mode);
    readText(doc, "mailbox", c.Mailbox);
    readText(doc, "certificate", c.Certificate);
    readText(doc, "certificate_key", c.CertificateKey);
    readText(doc, "new_certificate", c.NewCertificate);
    readText(doc, "new_certificate_key", c.NewCertificateKey);
    return true;
}

std::string dataDir() { return platform::dataDir(); }

void loadConfig() {
    std::string problem;
    {
        std::lock_guard lock(configMu);
        std::string dir = dataDir();
        (void)platform::makePrivateFolders(platform::joinPath(dir, "queue"));  // a failure shows later, where a file is written
        std::string path = platform::joinPath(dir, configName);
        auto text = platform::readFile(path);
        Error bad;
        if (!text) {
            const Error* sys = text.error().find(ErrorKind::system);
            if (sys == nullptr || sys->code() != ENOENT) bad = text.error();
        } else if (!decodeConfig(*text, shared)) {
            bad = Error("it is not a settings file Ferrovane can read");
        }
        if (bad) {
            Error setAside = platform::renameFile(path, platform::joinPath(dir, configBadName), platform::Replace::yes);
            if (!setAside) {
                problem = format(
                    "The settings file %s couldn't be read (%s), so Ferrovane started with the default settings. "
                    "The file was kept as %s; sign in again and check the settings at http://localhost:%d.",
                    configName, bad.text().c_str(), configBadName, uiPort);
            } else {
                keepUnreadableFile = true;
                problem = format(
                    "The settings file %s couldn't be read (%s), so Ferrovane started with the default settings. "
                    "It couldn't be set aside as %s (%s), so changes to the settings won't be saved until the file "
                    "is moved away or mended.",
                    configName, bad.text().c_str(), configBadName, std::strerror(setAside.code()));
            }
        }
        if (shared.Port == 0) shared.Port = 25;
    }
    // Logged outside the settings lock, which is never held while another lock is taken.
    if (!problem.empty()) logLine(problem);
}

Config getConfig() {
    std::lock_guard lock(configMu);
    return shared;
}

void updateConfig(const std::function<void(Config&)>& edit) {
    bool deferred = false;
    {
        std::lock_guard lock(configMu);
        Config before = shared;
        edit(shared);
        if (writerRunning && onlyFactsChanged(before, shared)) {
            factsPending = true;
            deferred = true;
        }
    }
    if (deferred) {
        factsWriter().wake.set();
        return;
    }
    // A failed save is not reported: the change stays in memory and reaches the file with
    // the next save that works.
    (void)saveNow();
}

Error saveConfigLocked() {
    std::string dir = dataDir();
    std::string text;
    {
        std::lock_guard lock(configMu);
        if (keepUnreadableFile) {
            return Error(format("couldn't save the settings: %s/%s is kept because it couldn't be read or set aside",
                                dir.c_str(), configName));
        }
        text = encodeConfig(shared);
        factsPending = false;
    }
    std::string path = platform::joinPath(dir, configName);
    // The data folder is made at start; only when it has gone since is it made again.
    // Through config.json.tmp, synced and renamed over config.json: a reader, or a power
    // cut, finds the old file or the new one, whole.
    Error err = platform::writeFile(path, text, platform::ViaTemp::yes);
    if (err.code() == ENOENT) {
        if (Error e = platform::makePrivateFolders(dir)) return Error::wrap("couldn't save the settings: ", e);
        err = platform::writeFile(path, text, platform::ViaTemp::yes);
    }
    if (err) return Error::wrap("couldn't save the settings: ", err);
    (void)platform::syncFolder(dir);
    return Error();
}

void startFactsWriter() {
    auto& w = factsWriter();
    std::lock_guard lock(w.writerMu);
    if (w.task.joinable()) return;
    w.stop.emplace();
    try {
        w.task = std::thread([stop = *w.stop] { writeFacts(stop); });
    } catch (const std::system_error&) {
        // Without the writer every change is saved at once, as before it started.
        w.stop.reset();
        return;
    }
    writerRunning = true;
}

void stopFactsWriter() {
    auto& w = factsWriter();
    std::lock_guard lock(w.writerMu);
    if (!w.task.joinable()) return;
    // From here on every change is saved at once again; the writer saves what is pending.
    writerRunning = false;
    w.stop->close();
    w.task.join();
    w.stop.reset();
    saveFacts();  // a fact set while the writer was ending
}

void resetConfigForTest() {
    std::lock_guard lock(configMu);
    shared = Config();
    keepUnreadableFile = false;
    factsPending = false;
}

}  // namespace ferrovane::store
