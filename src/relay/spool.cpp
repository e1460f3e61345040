#include "relay/spool.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <mutex>
#include <optional>

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "relay/batched_commit.h"
#include "relay/sender_address.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::relay {

namespace {

// Raised once for every name tried, so two messages in the same nanosecond still differ.
std::atomic<uint64_t> nameSequence{0};

std::string nextName() {
    uint64_t seq = ++nameSequence;
    return format("%lld-%06d", static_cast<long long>(Time::now().unixNanos()), static_cast<int>(seq % 1000000));
}

// What a listing of one folder found: how many names end in the suffix, and the smallest.
struct Listing {
    int64_t count = 0;
    std::string smallest;
};

using platform::FolderState;

std::optional<FolderState> folderState(const std::string& dir) {
    auto state = platform::folderState(dir);
    if (!state) return std::nullopt;
    return *state;
}

// The last listing of each folder asked about, with the folder's state when it was made.
// Guarded by listingsMu.
struct KeptListing {
    std::string dir, suffix;
    FolderState state;
    Listing found;
};
std::mutex listingsMu;
std::vector<KeptListing> keptListings;

// A folder's change time moves in steps of the file system's clock (a second or two on some
// file systems), so a change within the same step as the one before can leave it as it was.
// A listing is kept only when it began well after the folder last changed: any later change
// then shows as a new time.
constexpr int64_t changeTimeStepNanos = 2'000'000'000;

Listing listNames(const std::string& dir, std::string_view suffix) {
    std::vector<std::string> names = spoolNames(dir, suffix);
    Listing out;
    out.count = static_cast<int64_t>(names.size());
    if (!names.empty()) out.smallest = names.front();
    return out;
}

std::function<void()> afterListingForTest;

// listNames, answered from the last listing while the folder has not changed since: the
// setup page asks every few seconds, and a long queue would cost a listing each time.
Listing countNames(const std::string& dir, std::string_view suffix) {
    auto before = folderState(dir);
    if (!before) return {};
    {
        std::lock_guard lock(listingsMu);
        for (const auto& kept : keptListings) {
            if (kept.dir == dir && kept.suffix == suffix && kept.state == *before) return kept.found;
        }
    }
    // The system's clock, as the file system uses it (not the program's, which tests set).
    int64_t started = platform::fileSystemNow();
    Listing found = listNames(dir, suffix);
    if (auto hook = afterListingForTest) hook();
    // A scan that came in during the listing may be missing from it: such a listing is not kept.
    auto after = folderState(dir);
    if (after == before && started - before->changedNanos > changeTimeStepNanos) {
        std::lock_guard lock(listingsMu);
        KeptListing kept{dir, std::string(suffix), *after, found};
        auto it = std::find_if(keptListings.begin(), keptListings.end(),
                               [&](const KeptListing& k) { return k.dir == dir && k.suffix == suffix; });
        if (it == keptListings.end()) {
            keptListings.push_back(std::move(kept));
        } else {
            *it = std::move(kept);
        }
    }
    return found;
}

// The end of the name a scan's record has while it waits to be committed. It does not end in
// ".json", so nothing takes it for a record.
constexpr std::string_view recordTempSuffix = ".json.tmp";

// Creates `path` (exclusively, as the partial message is) with `bytes`, synced. A failure
// leaves nothing: a file not finished is removed.
Error writeNewFile(const std::string& path, std::string_view bytes) {
    auto file = platform::NewFile::create(path);
    if (!file) return file.error();
    if (Error e = file->write(bytes)) return e;
    return file->finish();
}

// A scan whose message and record are on disk under names nothing takes for a scan, waiting
// to be given the names that put it in the queue.
struct ReadyScan {
    std::string dir;         // the queue folder
    std::string name;        // NAME it hopes for; another one when that is taken
    std::string partial;     // the message, at NAME.eml.part
    std::string recordTemp;  // its record, at NAME.json.tmp
};

// Gives one scan its names: the message first, then its record, which is what makes it a
// queued scan. A crash between the two leaves a message without a record, which the next
// start removes (removeLeftovers); one after both leaves the whole scan queued, and its
// copier, never told 250, sends it once more.
Error giveNames(ReadyScan& scan) {
    // A name taken already (a clock set back) is never overwritten.
    Error named;
    for (;;) {
        named = platform::renameFile(scan.partial, platform::joinPath(scan.dir, scan.name + ".eml"), platform::Replace::no);
        if (named.code() != EEXIST) break;
        scan.name = nextName();
    }
    if (named) {
        (void)platform::removeFile(scan.partial);
        (void)platform::removeFile(scan.recordTemp);
        return named;
    }
    std::string eml = platform::joinPath(scan.dir, scan.name + ".eml");
    // A record of that name without its message is an old leftover: it is replaced.
    if (Error e = platform::renameFile(scan.recordTemp, platform::joinPath(scan.dir, scan.name + ".json"),
                                       platform::Replace::yes)) {
        (void)platform::removeFile(scan.recordTemp);
        (void)platform::removeFile(eml);
        return e;
    }
    return Error();
}

// The commit step of a batch of scans, run by one session at a time for all that wait (see
// BatchedCommit): the renames of the whole batch, then one sync of the queue folder for all
// of them. Doing the folder's steps from one thread keeps the sessions from queueing up on
// the folder's lock, and the one sync serves every scan of the batch.
std::vector<Error> commitScans(const std::vector<ReadyScan*>& scans) {
    std::vector<Error> results;
    results.reserve(scans.size());
    for (ReadyScan* scan : scans) results.push_back(giveNames(*scan));

    // Every folder of the batch (one, unless the data folder changed under it) is synced
    // once. Until then a power cut may undo any of the renames, in any order: a message
    // without its record goes at the next start, a record whose message kept its partial
    // name gets it back then (removePartials; both were synced before). No copier has been
    // told anything yet.
    std::vector<std::string> synced;
    for (size_t i = 0; i < scans.size(); i++) {
        const std::string& dir = scans[i]->dir;
        if (results[i] || std::find(synced.begin(), synced.end(), dir) != synced.end()) continue;
        synced.push_back(dir);
        Error e = platform::syncFolder(dir);
        if (!e) continue;
        // Its scans are told 451 and sent again by their copiers: a copy left queued would
        // go out twice. The record goes first, so what stays is never taken for a scan.
        for (size_t j = i; j < scans.size(); j++) {
            if (results[j] || scans[j]->dir != dir) continue;
            (void)platform::removeFile(platform::joinPath(dir, scans[j]->name + ".json"));
            (void)platform::removeFile(platform::joinPath(dir, scans[j]->name + ".eml"));
            results[j] = e;
        }
    }
    return results;
}

// The one committer of the process; never destroyed, as sessions may commit until the end.
BatchedCommit<ReadyScan>& queueCommits() {
    static auto* commits = new BatchedCommit<ReadyScan>(commitScans);
    return *commits;
}

}  // namespace

std::string encodeQueued(const queued& record) {
    json::Record out;
    out["rcpts"] = record.Rcpts;
    out["received"] = record.Received.rfc3339();
    out["tries"] = record.Tries;
    if (!record.LastErr.empty()) out["last_error"] = record.LastErr;
    return json::write(out);
}

Result<queued> decodeQueued(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return fail("not a queue record");
    const json::Table& in = *parsed;
    queued out;
    if (auto it = in.find("rcpts"); it != in.end() && it->is_array()) {
        for (const auto& r : *it)
            if (r.is_string()) out.Rcpts.push_back(r.get<std::string>());
    }
    if (auto it = in.find("received"); it != in.end()) out.Received = json::readTime(*it);
    if (auto it = in.find("tries"); it != in.end() && it->is_number_integer()) out.Tries = it->get<int64_t>();
    if (auto it = in.find("last_error"); it != in.end() && it->is_string()) out.LastErr = it->get<std::string>();
    return out;
}

Result<std::string> readSpoolFile(const std::string& path) { return platform::readFile(path); }

Result<queued> readQueued(const std::string& path) {
    auto text = readSpoolFile(path);
    if (!text) return fail(text.error());
    auto record = decodeQueued(*text);
    if (!record) return fail(Error::wrap(path + ": ", record.error()));
    return record;
}

Error writeQueued(const std::string& path, const queued& record) {
    // Through `path` + ".tmp", which does not end in ".json": the queue never counts it.
    if (Error e = platform::writeFile(path, encodeQueued(record), platform::ViaTemp::yes)) return e;
    return platform::syncFolder(platform::folderOf(path));
}

std::vector<std::string> spoolNames(const std::string& dir, std::string_view suffix) {
    std::vector<std::string> names = platform::namesEndingIn(dir, suffix).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    return names;
}

std::string queueDir() { return platform::joinPath(store::dataDir(), "queue"); }

std::string failedDir() { return platform::joinPath(store::dataDir(), "failed"); }

bool isSpoolName(std::string_view stem) {
    size_t dash = stem.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 19 || stem.size() != dash + 7) return false;
    auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(stem.substr(0, dash)) && digits(stem.substr(dash + 1));
}

Time arrivalTime(std::string_view stem, const queued& record) {
    if (!record.Received.isZero()) return record.Received;
    if (!isSpoolName(stem)) return Time();
    int64_t nanos = 0;
    std::string_view digits = stem.substr(0, stem.find('-'));
    if (std::from_chars(digits.data(), digits.data() + digits.size(), nanos).ec != std::errc()) return Time();
    int64_t seconds = nanos / 1'000'000'000;
    return Time::fromUnix(seconds, nanos % 1'000'000'000, localOffsetAt(seconds));
}

Result<std::unique_ptr<SpoolWriter>> SpoolWriter::create() {
    std::string dir = queueDir();
    bool madeFolder = false;
    for (;;) {
        std::string name = nextName();
        auto file = platform::NewFile::create(platform::joinPath(dir, name + std::string(partialSuffix)));
        if (file) return std::unique_ptr<SpoolWriter>(new SpoolWriter(std::move(*file), dir, name));
        if (file.error().code() == EEXIST) continue;
        // A queue folder removed while the service runs (by hand, by a clean-up tool) is made
        // again, or no copier could hand over a scan until the next start.
        if (file.error().code() == ENOENT && !madeFolder) {
            madeFolder = true;
            if (!platform::makePrivateFolders(dir)) continue;
        }
        return fail(file.error());
    }
}

SpoolWriter::~SpoolWriter() { abandon(); }

std::string SpoolWriter::partialPath() const { return platform::joinPath(dir_, name_ + std::string(partialSuffix)); }

void SpoolWriter::abandon() { file_.abandon(); }

Error SpoolWriter::write(std::string_view bytes) {
    if (failed_) return failed_;
    if (!file_.isOpen()) return failed_ = Error("the message was already put in the queue");
    if (Error e = file_.write(bytes)) {
        failed_ = e;
        abandon();
        return failed_;
    }
    size_ += static_cast<int64_t>(bytes.size());
    return Error();
}

Error SpoolWriter::commit(const std::vector<std::string>& rcpts) {
    if (failed_) return failed_;
    if (!file_.isOpen()) return Error("the message was already put in the queue");
    // The copier is told 250 only once all three steps have returned; a crash at any step
    // leaves a whole scan in the queue or nothing the sender takes for one.

    // 1. The message on disk under its partial name, which nothing takes for a scan. A crash
    //    before step 3: the next start removes it (removePartials). A failure removes it now.
    if (Error e = file_.finish()) return failed_ = e;

    // 2. Its record on disk beside it, under a name nothing takes for a record. A crash
    //    before step 3: the next start removes both. A failure removes both now.
    queued record;
    record.Rcpts = rcpts;
    record.Received = Time::now();
    std::string recordTemp = platform::joinPath(dir_, name_ + std::string(recordTempSuffix));
    if (Error e = writeNewFile(recordTemp, encodeQueued(record))) {
        (void)platform::removeFile(partialPath());
        return failed_ = e;
    }

    // 3. Both renamed to their names and the folder synced, together with the scans other
    //    sessions commit meanwhile (commitScans, which says what a crash leaves there). When
    //    it returns no error the names are on disk too.
    ReadyScan ready{dir_, name_, partialPath(), recordTemp};
    Error committed = queueCommits().commit(ready);
    name_ = ready.name;
    return failed_ = committed;
}

Error enqueue(std::string_view message, const std::vector<std::string>& rcpts) {
    auto writer = SpoolWriter::create();
    if (!writer) return writer.error();
    if (Error e = (*writer)->write(message)) return e;
    return (*writer)->commit(rcpts);
}

void removePartials() {
    std::string dir = queueDir();
    // Only names the spool made are its own to finish or remove.
    for (const std::string& file : spoolNames(dir, partialSuffix)) {
        std::string name = file.substr(0, file.size() - partialSuffix.size());
        if (!isSpoolName(name)) continue;
        std::string partial = platform::joinPath(dir, file);
        auto record = platform::entryKind(platform::joinPath(dir, name + ".json"));
        if (record && *record != platform::EntryKind::none &&
            !platform::renameFile(partial, platform::joinPath(dir, name + ".eml"), platform::Replace::no)) {
            (void)platform::syncFolder(dir);
            store::logf("Restored %s.eml in the queue: it was complete when Ferrovane stopped", name.c_str());
            continue;
        }
        (void)platform::removeFile(partial);
        store::logf("Removed %s from the queue: it was still coming in from the copier when Ferrovane stopped",
                    file.c_str());
    }
    for (const std::string& file : spoolNames(dir, recordTempSuffix)) {
        if (!isSpoolName(std::string_view(file).substr(0, file.size() - recordTempSuffix.size()))) continue;
        (void)platform::removeFile(platform::joinPath(dir, file));
        store::logf("Removed %s from the queue: a record Ferrovane was still writing when it stopped", file.c_str());
    }
}

namespace {

// The listing of the queue's records without the scans that went out already (their files
// couldn't be removed): those wait for nothing.
Listing waitingScans(const std::string& dir) {
    std::vector<std::string> wentOut = store::getConfig().SentNotRemoved;
    if (wentOut.empty()) return countNames(dir, ".json");
    Listing out;
    for (const std::string& name : spoolNames(dir, ".json")) {
        if (std::find(wentOut.begin(), wentOut.end(), withoutSuffix(name, ".json")) != wentOut.end()) continue;
        if (out.count++ == 0) out.smallest = name;
    }
    return out;
}

}  // namespace

void setAfterListingForTest(std::function<void()> hook) { afterListingForTest = std::move(hook); }

QueueInfo queueInfo() {
    QueueInfo info;
    std::string dir = queueDir();
    Listing names = waitingScans(dir);
    info.Count = names.count;
    if (names.count == 0) return info;
    auto record = readQueued(platform::joinPath(dir, names.smallest)).value_or(queued{});
    std::string_view stem(names.smallest);
    stem.remove_suffix(std::string_view(".json").size());
    info.Received = arrivalTime(stem, record);
    info.LastErr = record.LastErr;
    return info;
}

int64_t failedCount() { return countNames(failedDir(), ".eml").count; }

std::string testMessage(const std::string& address) {
    std::string out;
    out += format("From: Ferrovane <%s>\r\n", placeholderSender);
    out += format("To: %s\r\n", address.c_str());
    out += "Subject: Ferrovane test\r\n";
    out += format("Date: %s\r\n", Time::now().rfc5322().c_str());
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "\r\n";
    out += "This is a test from Ferrovane. If you can read it, scans from your copier will arrive the same way.\r\n";
    return out;
}

std::string size(int64_t n) {
    if (n > 1048575) return format("%.1f MB", static_cast<double>(n) / 1048576.0);
    return format("%lld KB", static_cast<long long>(n / 1024));
}

}  // namespace ferrovane::relay
