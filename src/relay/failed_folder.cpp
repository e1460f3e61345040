#include "relay/failed_folder.h"

#include <mutex>
#include <sstream>

#include "common/process.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::relay {

namespace {

using platform::joinPath;

// Moving a scan into the failed folder and putting failed scans back are several file steps
// each; this keeps them from interleaving on the same scan (a retry that took a scan back
// while it was still being moved would have its new queue record deleted under it). Held
// only for local file work, never across a network request.
std::mutex spoolMoveMu;

// Writes a note whole, owner-only, through a temporary file renamed over the target, so a
// crash never leaves half a note. The temporary name does not end in ".txt", ".json" or
// ".eml", so nothing takes it for part of a scan.
Error writeNote(const std::string& path, const std::string& text) {
    return platform::writeFile(path, text, platform::ViaTemp::yes);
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

}  // namespace

Error moveToFailed(const std::string& emlPath, const std::string& jsonPath, const Error& err, queued record) {
    std::string failed = failedDir();
    std::string base = joinPath(failed, withoutSuffix(platform::nameOf(emlPath), ".eml"));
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
    for (const std::string& file : spoolNames(failed, ".eml")) {
        std::string name = withoutSuffix(file, ".eml");
        std::string emlPath = joinPath(failed, file);
        std::string recordPath = joinPath(failed, name + ".json");
        std::string notePath = joinPath(failed, name + ".txt");

        queued record = readQueued(recordPath).value_or(queued{});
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
    for (const std::string& file : spoolNames(queue, ".eml")) {
        std::string name = withoutSuffix(file, ".eml");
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
