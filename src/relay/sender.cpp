#include "relay/sender.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/process.h"
#include "common/text.h"
#include "common/time.h"
#include "graph/call.h"
#include "graph/send.h"
#include "graph/tokens.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "relay/queue_index.h"
#include "relay/send_gate.h"
#include "relay/workers.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::relay {

namespace {

using platform::joinPath;

// One pass at a time.
std::mutex drainMu;

// The queued scans the sender knows. A pass starts with these and lists the folder only once
// it is through them, for what came in since; a pass that ends at its first scan (signed
// out, network down) therefore costs the same however long the queue is. Guarded by drainMu.
QueueIndex known;

// Set when the last pass ended because nobody is signed in, with the sign-in it ended on.
// Guarded by drainMu.
struct SignIn {
    std::string account, refreshToken;
    Time lastRefresh;
    bool operator==(const SignIn&) const = default;
};
std::optional<SignIn> endedSignedOut;

// Until when Graph asked the sender to wait (Retry-After); zero when it did not. Guarded by
// drainMu.
Time throttledUntil;

// The threads that send, one scan each at a time.
WorkerPool& workers() {
    static WorkerPool* pool = new WorkerPool(maxSendsInFlight);
    return *pool;
}

SignIn currentSignIn() {
    store::Config c = store::getConfig();
    return {c.Account, c.RefreshToken, c.LastRefresh};
}

// Moving a scan into the failed folder and putting failed scans back are several file steps
// each; this keeps them from interleaving on the same scan (a retry that took a scan back
// while it was still being moved would have its new queue record deleted under it). Held
// only for local file work, never across a network request.
std::mutex spoolMoveMu;

// `path` without the ending `ext`: "/x/queue/NAME" of "/x/queue/NAME.eml".
std::string withoutEnding(const std::string& path, std::string_view ext) {
    if (!endsWith(path, ext)) return path;
    return path.substr(0, path.size() - ext.size());
}

// The names in `dir` that end in `ext`, sorted (oldest first for spool names). A folder that
// cannot be listed has none.
std::vector<std::string> listSorted(const std::string& dir, std::string_view ext) {
    std::vector<std::string> found = platform::namesEndingIn(dir, ext).value_or(std::vector<std::string>{});
    std::sort(found.begin(), found.end());
    return found;
}

// Writes a note whole, owner-only, through a temporary file renamed over the target, so a
// crash never leaves half a note. The temporary name does not end in ".txt", ".json" or
// ".eml", so nothing takes it for part of a scan.
Error writeNote(const std::string& path, const std::string& text) {
    return platform::writeFile(path, text, platform::ViaTemp::yes);
}

std::optional<queued> readRecord(const std::string& path) {
    auto record = readQueued(path);
    if (!record) return std::nullopt;
    return *record;
}

void removeQuietly(const std::string& path) { (void)platform::removeFile(path); }

// The failed folder, made private when it is missing.
Error ensureFolder(const std::string& dir) {
    if (Error e = platform::makePrivateFolders(dir)) return e;
    if (platform::entryKind(dir).value_or(platform::EntryKind::none) != platform::EntryKind::folder) {
        return Error("couldn't use " + dir + ": it is not a folder");
    }
    return Error();
}

bool isBareSignedOut(const Error& err) {
    static const Error bare = graph::errSignedOut();
    return err.kind() == ErrorKind::signedOut && err.text() == bare.text() && err.cause() == nullptr;
}

void logSignedOut(const Error& err) {
    if (isBareSignedOut(err)) {
        store::logf("Can't send: the Microsoft 365 sign-in has expired. Open http://localhost:%d and sign in again.",
                    uiPort);
        return;
    }
    std::string detail = err.text();
    if (startsWith(detail, "signed out: ")) detail = detail.substr(std::string_view("signed out: ").size());
    store::logf("Can't send: Microsoft 365 needs a new sign-in. Open http://localhost:%d and sign in again. (%s)",
                uiPort, detail.c_str());
}

// Counts a failed attempt in the scan's record; it is tried again on the next pass.
void noteTemporaryFailure(const std::string& jsonPath, queued record, const Error& err) {
    record.Tries++;
    record.LastErr = err.text();
    // A failed write keeps the previous record whole; the scan is simply tried again.
    (void)writeQueued(jsonPath, record);
    if (record.Tries == 1 || record.Tries % 10 == 0) {
        store::logf("Couldn't send a scan yet (%s); will keep trying", err.text().c_str());
    }
}

// moveToFailed, and when the failed folder cannot take the scan, the scan stays queued
// with the attempt counted, and the log says why.
// True when the scan left the queue.
bool giveUp(const std::string& emlPath, const std::string& jsonPath, const Error& err, queued record) {
    Error moved = moveToFailed(emlPath, jsonPath, err, record);
    if (!moved) return true;
    store::logf("Couldn't keep a scan to %s in the failed folder: %s. It stays in the queue and will be tried "
                "again; make sure Ferrovane can write to %s.",
                join(record.Rcpts, ", ").c_str(), moved.text().c_str(), failedDir().c_str());
    record.Tries++;
    record.LastErr = err.text();
    (void)writeQueued(jsonPath, record);
    return false;
}

bool missing(const Error& err) {
    const Error* sys = err.find(ErrorKind::system);
    return sys != nullptr && sys->code() == ENOENT;
}

using After = QueueIndex::After;

// After a delivery the scan's files go. A record that can't be removed (a queue folder turned
// read-only) would have the scan sent again on every pass: the index keeps it from being
// tried again instead, and the log says once what to do.
After removeSent(const std::string& emlPath, const std::string& jsonPath) {
    Error emlErr = platform::removeFile(emlPath);
    Error jsonErr = platform::removeFile(jsonPath);
    // The paths are named in the line itself: the system's words alone say why.
    if (jsonErr && jsonErr.code() != ENOENT) {
        store::logf("Couldn't remove a sent scan from the queue: %s. Ferrovane won't send it again while it runs, "
                    "but would once more after a restart: delete %s and %s by hand, and make sure Ferrovane can "
                    "write to %s.",
                    std::strerror(jsonErr.code()), jsonPath.c_str(), emlPath.c_str(),
                    platform::folderOf(jsonPath).c_str());
        return After::wentOut;
    }
    if (emlErr && emlErr.code() != ENOENT) {
        store::logf("Couldn't remove a sent scan from the queue: %s. It won't be sent again; delete %s by hand.",
                    std::strerror(emlErr.code()), emlPath.c_str());
    }
    return After::gone;
}

// What one attempt came to, for the pass: where the scan is now, and why nobody is signed
// in when that stopped it.
struct Attempt {
    After after = After::waiting;
    Error signedOut;
};

// What Microsoft's answer means for the other sends: whether nothing else can go out now
// (Outcome::blocksAll), and the wait Graph asked for. Told as soon as the answer is in,
// before the scan's files are dealt with, so that no other send starts meanwhile.
using Verdict = std::function<void(bool blocksAll, std::optional<std::chrono::seconds> retryAfter)>;

Attempt deliverOne(const std::string& jsonPath, const Verdict& verdict) {
    auto record = readQueued(jsonPath);
    // An unreadable record stays put and is looked at again on the next pass; one that is
    // gone was taken away by someone else.
    if (!record) return {missing(record.error()) ? After::gone : After::waiting};

    std::string emlPath = withoutEnding(jsonPath, ".json") + ".eml";
    // Asked before the scan is read: a large scan is not held in memory only to learn that
    // nothing can go out (signed out, no network).
    Error err = graph::readyToSend();
    size_t messageSize = 0;
    if (!err) {
        auto read = readSpoolFile(emlPath);
        if (!read) {
            // Only a missing message means the scan is gone; any other failure to read it
            // (too many open files, permissions, a disk error) may pass, so both files stay.
            if (missing(read.error())) {
                removeQuietly(jsonPath);
                return {After::gone};
            }
            noteTemporaryFailure(jsonPath, *record, read.error());
            return {};
        }
        messageSize = read->size();
        err = graph::sendScan(*read, record->Rcpts);
    }

    Outcome outcome = outcomeOf(err, arrivalTime(withoutEnding(platform::nameOf(jsonPath), ".json"), *record), Time::now());
    verdict(outcome.blocksAll, graph::retryAfter(err));
    std::string to = join(record->Rcpts, ", ");
    switch (outcome.fate) {
    case Fate::sent: {
        store::logf("Sent a scan to %s", to.c_str());
        Time now = Time::now();
        store::updateConfig([&](store::Config& c) {
            c.LastSent = now;
            if (messageSize > graph::largeThreshold) c.SizeError.clear();
        });
        return {removeSent(emlPath, jsonPath)};
    }
    case Fate::untouched: {
        // Stopping cut the request short, or nobody is signed in: the scan stays as it was.
        return {After::waiting, err.is(ErrorKind::signedOut) ? err : Error()};
    }
    case Fate::tooBig: {
        store::logf("Couldn't send a scan to %s: %s", to.c_str(), err.text().c_str());
        Time now = Time::now();
        store::updateConfig([&](store::Config& c) {
            c.SizeError = err.text();
            c.SizeErrorAt = now;
        });
        return {giveUp(emlPath, jsonPath, err, *record) ? After::gone : After::waiting};
    }
    case Fate::givenUp:
        store::logf("Gave up on a scan to %s: %s", to.c_str(), err.text().c_str());
        return {giveUp(emlPath, jsonPath, err, *record) ? After::gone : After::waiting};
    case Fate::retry:
        noteTemporaryFailure(jsonPath, *record, err);
        return {After::waiting};
    }
    return {};
}

// The names of the records in the queue folder; none when it can't be listed.
std::vector<std::string> listRecords(const std::string& dir) {
    return platform::namesEndingIn(dir, ".json").value_or(std::vector<std::string>{});
}

}  // namespace

const WorkerPool& sendWorkers() { return workers(); }

void drain() {
    std::lock_guard lock(drainMu);
    endedSignedOut.reset();
    known.useFolder(queueDir());
    bool listed = false;
    if (known.empty()) {
        known.learn(listRecords(known.folder()));
        listed = true;
    }
    known.startPass();

    // What the pass shares with its sends, under `mu`. The sends hold it too, so it lives until
    // the last of them has let go of its lock, whenever this function returns.
    struct Pass {
        std::mutex mu;
        std::condition_variable finished;
        SendGate gate;
        Error signedOut;  // the first send that found nobody signed in says why, once a pass
    };
    auto shared = std::make_shared<Pass>();
    shared->gate = SendGate(throttledUntil);
    std::unique_lock pass(shared->mu);
    for (;;) {
        int allowed = 0;
        shared->finished.wait(pass, [&] {
            allowed = shared->gate.sendsAllowed(Time::now());
            return allowed == 0 || static_cast<int>(known.inFlight()) < allowed;
        });
        if (allowed == 0) break;
        std::optional<std::string> name = known.next();
        if (!name) {
            if (listed) break;
            // Then those that came in since the folder was last listed; later ones have
            // woken the sender for another pass.
            pass.unlock();
            std::vector<std::string> names = listRecords(known.folder());
            pass.lock();
            known.learn(names);
            listed = true;
            continue;
        }
        // Unlocked: a job the pool can't hand to a thread runs here and takes the lock itself.
        pass.unlock();
        workers().run([shared, name = *name, path = joinPath(known.folder(), *name)] {
            bool told = false;
            Attempt attempt = deliverOne(path, [&](bool blocksAll, std::optional<std::chrono::seconds> retryAfter) {
                std::lock_guard lock(shared->mu);
                shared->gate.record(blocksAll, retryAfter, Time::now());
                told = true;
                shared->finished.notify_all();
            });
            std::lock_guard done(shared->mu);
            // Nothing was sent (the record or the message couldn't be read): that stops no one.
            if (!told) shared->gate.record(false, std::nullopt, Time::now());
            known.finish(name, attempt.after);
            if (!shared->signedOut) shared->signedOut = attempt.signedOut;
            shared->finished.notify_all();
        });
        pass.lock();
    }
    // What is in flight finishes (a stop cuts it short); nothing more starts.
    shared->finished.wait(pass, [&] { return known.inFlight() == 0; });
    throttledUntil = shared->gate.throttledUntil();
    if (shared->signedOut) {
        logSignedOut(shared->signedOut);
        endedSignedOut = currentSignIn();
    }
}

namespace {
std::atomic<int64_t> tickForTest{0};
}  // namespace

std::chrono::nanoseconds senderTick() {
    int64_t test = tickForTest.load();
    return test > 0 ? std::chrono::nanoseconds(test) : std::chrono::seconds(60);
}

void setSenderTickForTest(std::chrono::nanoseconds period) { tickForTest = period.count(); }

namespace {

// How long until the wait Graph asked for (Retry-After) is over, while it isn't yet.
std::optional<std::chrono::nanoseconds> throttleLeft() {
    std::lock_guard lock(drainMu);
    Time now = Time::now();
    if (!SendGate(throttledUntil).throttled(now)) return std::nullopt;
    auto left = throttledUntil.since(now);
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    return left;
}

}  // namespace

void sender(StopSignal stop, std::chrono::nanoseconds tickPeriod) {
    using clock = std::chrono::steady_clock;
    auto nextTick = clock::now() + tickPeriod;
    bool woken = false;
    while (!stop.closed()) {
        // While nobody is signed in, a new scan changes nothing: the tick or a new sign-in
        // brings the next attempt, not every scan that comes in.
        bool waitForSignIn = false;
        if (woken) {
            std::lock_guard lock(drainMu);
            waitForSignIn = endedSignedOut && *endedSignedOut == currentSignIn();
        }
        if (!waitForSignIn) drain();
        auto now = clock::now();
        if (now >= nextTick) {
            // A tick fell due during the pass: like a ticker that holds one tick, it calls
            // for one more pass at once, and the missed ones are dropped.
            while (nextTick <= now) nextTick += tickPeriod;
            woken = false;
            continue;
        }
        // The scans Graph held back go out as soon as its wait is over, not at the next tick.
        auto wait = nextTick - now;
        if (auto throttled = throttleLeft()) wait = std::min<std::chrono::nanoseconds>(wait, *throttled);
        woken = senderWake().waitFor(wait, stop);
        if (stop.closed()) return;
        if (!woken && clock::now() >= nextTick) nextTick += tickPeriod;
    }
}

Error moveToFailed(const std::string& emlPath, const std::string& jsonPath, const Error& err, queued record) {
    std::string failed = failedDir();
    std::string base = joinPath(failed, withoutEnding(platform::nameOf(emlPath), ".eml"));
    std::string note = base + ".txt";
    std::string failedRecord = base + ".json";
    std::string failedMessage = base + ".eml";

    {
        std::lock_guard lock(spoolMoveMu);
        // The note and the record go first and the message last: the message file is what
        // makes a failed scan visible (and retryable), so it never shows up without the
        // recipients that a retry needs. The queue record goes only once the message stands
        // in the failed folder, so at every point the scan is in one folder or the other.
        Error step = ensureFolder(failed);
        if (!step) {
            std::string text = format("Received: %s\r\nRecipients: %s\r\nReason: %s\r\n",
                                      record.Received.local().dateTime().c_str(), join(record.Rcpts, ", ").c_str(),
                                      err.text().c_str());
            step = writeNote(note, text);
        }
        if (!step) {
            queued kept = record;
            kept.LastErr = err.text();
            step = writeQueued(failedRecord, kept);
        }
        if (!step) step = platform::moveFile(emlPath, failedMessage);
        if (step) {
            // Nothing half-kept is left behind: the scan is still whole in the queue.
            removeQuietly(note);
            removeQuietly(failedRecord);
            return step;
        }
        // The message now stands in the failed folder; its entry goes to disk before the
        // queue record is removed.
        (void)platform::syncFolder(failed);
        removeQuietly(jsonPath);
    }

    Time now = Time::now();
    store::updateConfig([&](store::Config& c) {
        c.LastFailure = err.text();
        c.LastFailureAt = now;
        c.FailedTotal++;
    });
    store::eventSink("error", 20,
                     format("Ferrovane couldn't deliver a scan to %s and stopped trying. Reason: %s. The scan is kept in %s.",
                            join(record.Rcpts, ", ").c_str(), err.text().c_str(), failed.c_str()));
    kickMonitor();
    return Error();
}

std::pair<int, Error> retryFailed() {
    std::lock_guard lock(spoolMoveMu);
    int count = 0;
    std::string queue = queueDir();
    std::string failed = failedDir();
    for (const std::string& file : listSorted(failed, ".eml")) {
        std::string name = withoutEnding(file, ".eml");
        std::string emlPath = joinPath(failed, file);
        std::string recordPath = joinPath(failed, name + ".json");
        std::string notePath = joinPath(failed, name + ".txt");

        queued record = readRecord(recordPath).value_or(queued{});
        if (record.Rcpts.empty()) record.Rcpts = noteRecipients(notePath);
        if (record.Rcpts.empty()) continue;
        record.Received = Time::now();
        record.Tries = 0;
        record.LastErr.clear();

        // The message stays in the failed folder until the queue holds it with its record: a
        // crash in between leaves it in both folders at worst, never in neither (a queued
        // copy without its record is removed at the next start).
        std::string queuedMessage = joinPath(queue, file);
        std::string queuedRecord = joinPath(queue, name + ".json");
        std::string what = "couldn't put " + file + " back in the queue: ";
        if (Error e = platform::linkOrCopy(emlPath, queuedMessage)) return {count, Error::wrap(what, e)};
        if (Error werr = writeQueued(queuedRecord, record)) {
            // Without its record the copy would sit in the queue unseen: the scan stays in
            // the failed folder, where its record and note still are.
            removeQuietly(queuedRecord);
            removeQuietly(queuedMessage);
            return {count, Error::wrap(what, werr)};
        }
        removeQuietly(emlPath);
        removeQuietly(recordPath);
        removeQuietly(notePath);
        count++;
    }
    if (count > 0) {
        store::logf("Put %d failed scan(s) back in the queue", count);
        kick();
    }
    return {count, Error()};
}

void removeLeftovers() {
    std::lock_guard lock(spoolMoveMu);
    removePartials();
    std::string queue = queueDir();
    std::string failed = failedDir();
    auto isThere = [](const std::string& path) {
        return platform::entryKind(path).value_or(platform::EntryKind::none) != platform::EntryKind::none;
    };
    for (const std::string& file : listSorted(queue, ".eml")) {
        std::string name = withoutEnding(file, ".eml");
        // A file a person put there is theirs, whatever it looks like.
        if (!isSpoolName(name)) continue;
        std::string emlPath = joinPath(queue, file);
        // A record there, or one we can't tell about, keeps the scan queued.
        auto record = platform::entryKind(joinPath(queue, name + ".json"));
        if (!record || *record != platform::EntryKind::none) continue;

        std::string failedBase = joinPath(failed, name);
        std::string failedMessage = failedBase + ".eml";
        if (isThere(failedMessage)) {
            // A put-back that did not finish: the scan is still whole in the failed folder.
            removeQuietly(emlPath);
            store::logf("Removed %s from the queue: it was an unfinished copy of a scan that is still in the failed "
                        "folder",
                        file.c_str());
            continue;
        }
        if (isThere(failedBase + ".json") || isThere(failedBase + ".txt")) {
            // A give-up whose message never reached the failed folder: finish the move.
            if (Error e = platform::moveFile(emlPath, failedMessage)) {
                store::logf("Couldn't move %s from the queue to the failed folder beside its note: %s. It stays in "
                            "the queue; make sure Ferrovane can write to %s.",
                            file.c_str(), e.text().c_str(), failed.c_str());
            } else {
                (void)platform::syncFolder(failed);
                store::logf("Moved %s from the queue to the failed folder, beside its note", file.c_str());
            }
            continue;
        }
        // The copier was never told it arrived: enqueue writes the record before the 250.
        removeQuietly(emlPath);
        store::logf("Removed %s from the queue: the copier was never told it arrived", file.c_str());
    }
}

std::vector<std::string> noteRecipients(const std::string& path) {
    std::vector<std::string> rcpts;
    std::string text = platform::readFile(path).value_or("");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line, '\n')) {
        std::string trimmed = trimSpace(line);
        if (!startsWith(trimmed, "Recipients:")) continue;
        std::istringstream parts(trimmed.substr(std::string_view("Recipients:").size()));
        std::string part;
        while (std::getline(parts, part, ',')) {
            std::string address = trimSpace(part);
            if (!address.empty()) rcpts.push_back(address);
        }
        break;
    }
    return rcpts;
}

}  // namespace ferrovane::relay
