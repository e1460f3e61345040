#include "relay/attempt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "common/time.h"
#include "graph/call.h"
#include "graph/send.h"
#include "platform/files.h"
#include "relay/failed_folder.h"
#include "relay/outcome.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::relay {

namespace {

using After = QueueIndex::After;

Attempt endedAs(After after) {
    Attempt attempt;
    attempt.after = after;
    return attempt;
}

bool missing(const Error& err) {
    const Error* sys = err.find(ErrorKind::system);
    return sys != nullptr && sys->code() == ENOENT;
}

// Counts a failed attempt in the scan's record. A failed write keeps the previous record
// whole; the scan is simply tried again.
void countTry(const std::string& jsonPath, queued& record, const Error& err) {
    record.Tries++;
    record.LastErr = err.text();
    (void)writeQueued(jsonPath, record);
}

// Counts a failed attempt; the scan is tried again on the next pass.
void noteTemporaryFailure(const std::string& jsonPath, queued record, const Error& err) {
    countTry(jsonPath, record, err);
    if (record.Tries == 1 || record.Tries % 10 == 0) {
        store::logf("Couldn't send a scan yet (%s); will keep trying", err.text().c_str());
    }
}

// moveToFailed, and when the failed folder cannot take the scan, the scan stays queued
// with the attempt counted, and the log says why.
After giveUp(const std::string& emlPath, const std::string& jsonPath, const Error& err, queued record) {
    Error moved = moveToFailed(emlPath, jsonPath, err, record);
    if (!moved) return After::gone;
    store::logf("Couldn't keep a scan to %s in the failed folder: %s. It stays in the queue and will be tried "
                "again; make sure Ferrovane can write to %s.",
                join(record.Rcpts, ", ").c_str(), moved.text().c_str(), failedDir().c_str());
    countTry(jsonPath, record, err);
    return After::waiting;
}

// Microsoft refuses to send from the mailbox: the reason stays in the settings for the
// health check until a scan goes out again.
void noteSendDenied(const Error& err) {
    Time now = Time::now();
    store::updateConfig([&](store::Config& c) {
        if (c.SendDenied.empty()) c.SendDeniedAt = now;
        c.SendDenied = err.text();
    });
}

// After a delivery the scan's files go. A record that can't be removed (a queue folder turned
// read-only) would have the scan sent again on every pass and after every restart: its name
// goes into the settings instead, which keep it from being sent again and have the next
// passes try the removal once more; the log says once what to do meanwhile.
After removeSent(const std::string& emlPath, const std::string& jsonPath) {
    Error emlErr = platform::removeFile(emlPath);
    Error jsonErr = platform::removeFile(jsonPath);
    // The paths are named in the line itself: the system's words alone say why.
    if (jsonErr && jsonErr.code() != ENOENT) {
        std::string stem = withoutSuffix(platform::nameOf(jsonPath), ".json");
        store::updateConfig([&](store::Config& c) {
            if (std::find(c.SentNotRemoved.begin(), c.SentNotRemoved.end(), stem) == c.SentNotRemoved.end())
                c.SentNotRemoved.push_back(stem);
        });
        store::logf("Couldn't remove a sent scan from the queue: %s. Ferrovane won't send it again and will remove "
                    "it once it can; make sure Ferrovane can write to %s (or delete %s and %s by hand).",
                    std::strerror(jsonErr.code()), platform::folderOf(jsonPath).c_str(), jsonPath.c_str(),
                    emlPath.c_str());
        return After::wentOut;
    }
    if (emlErr && emlErr.code() != ENOENT) {
        store::logf("Couldn't remove a sent scan from the queue: %s. It won't be sent again; delete %s by hand.",
                    std::strerror(emlErr.code()), emlPath.c_str());
    }
    return After::gone;
}

}  // namespace

Attempt attemptScan(const std::string& jsonPath, const std::function<void(const Answer&)>& onAnswer) {
    auto record = readQueued(jsonPath);
    // An unreadable record stays put and is looked at again on the next pass; one that is
    // gone was taken away by someone else.
    if (!record) return endedAs(missing(record.error()) ? After::gone : After::waiting);

    std::string emlPath = withoutSuffix(jsonPath, ".json") + ".eml";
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
                (void)platform::removeFile(jsonPath);
                return endedAs(After::gone);
            }
            noteTemporaryFailure(jsonPath, *record, read.error());
            return endedAs(After::waiting);
        }
        messageSize = read->size();
        err = graph::sendScan(*read, record->Rcpts);
    }

    Outcome outcome = outcomeOf(err, arrivalTime(withoutSuffix(platform::nameOf(jsonPath), ".json"), *record), Time::now());
    // A scan too big or unreadable never reached Microsoft: only its own reply is an answer.
    Answer answer{!err || err.is(ErrorKind::graph), outcome.blocksAll, graph::retryAfter(err)};
    onAnswer(answer);
    std::string to = join(record->Rcpts, ", ");
    Attempt attempt{After::waiting, Error(), answer.answered};
    switch (outcome.fate) {
    case Fate::sent: {
        store::logf("Sent a scan to %s", to.c_str());
        Time now = Time::now();
        store::updateConfig([&](store::Config& c) {
            c.LastSent = now;
            if (messageSize > graph::largeThreshold) c.SizeError.clear();
            c.SendDenied.clear();
        });
        attempt.after = removeSent(emlPath, jsonPath);
        break;
    }
    case Fate::untouched:
        // Stopping cut the request short, nobody is signed in, or Microsoft refuses to send
        // from the mailbox: the scan stays as it was.
        if (err.is(ErrorKind::signedOut) || err.is(ErrorKind::sendDenied)) attempt.blocked = err;
        if (err.is(ErrorKind::sendDenied)) noteSendDenied(err);
        break;
    case Fate::tooBig: {
        store::logf("Couldn't send a scan to %s: %s", to.c_str(), err.text().c_str());
        Time now = Time::now();
        store::updateConfig([&](store::Config& c) {
            c.SizeError = err.text();
            c.SizeErrorAt = now;
        });
        attempt.after = giveUp(emlPath, jsonPath, err, *record);
        break;
    }
    case Fate::givenUp:
        store::logf("Gave up on a scan to %s: %s", to.c_str(), err.text().c_str());
        attempt.after = giveUp(emlPath, jsonPath, err, *record);
        break;
    case Fate::retry:
        noteTemporaryFailure(jsonPath, *record, err);
        break;
    }
    return attempt;
}

std::vector<std::string> sentNotRemoved() {
    std::vector<std::string> names;
    for (const std::string& stem : store::getConfig().SentNotRemoved) names.push_back(stem + ".json");
    return names;
}

void removeSentAgain(const std::string& queueDir) {
    std::vector<std::string> kept = store::getConfig().SentNotRemoved;
    if (kept.empty()) return;
    std::vector<std::string> gone;
    for (const std::string& stem : kept) {
        std::string base = platform::joinPath(queueDir, stem);
        (void)platform::removeFile(base + ".eml");
        Error e = platform::removeFile(base + ".json");
        if (!e || e.code() == ENOENT) gone.push_back(stem);
    }
    if (gone.empty()) return;
    store::updateConfig([&](store::Config& c) {
        std::erase_if(c.SentNotRemoved, [&](const std::string& stem) {
            return std::find(gone.begin(), gone.end(), stem) != gone.end();
        });
    });
}

}  // namespace ferrovane::relay
