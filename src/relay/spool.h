#pragma once
// The spool: the `queue` and `failed` folders in the data folder. Each message is two
// files of one NAME: NAME.eml with the bytes the copier sent and NAME.json with its
// `queued` record. A message is in the queue when its .json file exists; the .eml is
// complete and on disk before the .json appears.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "platform/files.h"

namespace ferrovane::relay {

// The record beside each spooled message, written as NAME.json.
struct queued {
    std::vector<std::string> Rcpts;  // "rcpts": envelope recipients in the copier's order
    Time Received;                   // "received": when it entered the queue
    int64_t Tries = 0;               // "tries": failed delivery attempts since Received
    std::string LastErr;             // "last_error": left out when empty
};

// One compact JSON object, keys in the order above.
std::string encodeQueued(const queued& record);
// Any JSON object; unknown keys are ignored, missing or mistyped ones are empty or zero.
Result<queued> decodeQueued(std::string_view text);
Result<queued> readQueued(const std::string& path);
// The whole of a spool file. A failure carries ErrorKind::system and the errno, so a
// missing file (ENOENT) can be told from one that exists but cannot be read.
Result<std::string> readSpoolFile(const std::string& path);
// Replaces the record at `path` whole and durably: a synced temporary file renamed over
// it, then the folder synced, so a reader never sees half a record.
Error writeQueued(const std::string& path, const queued& record);

// The names in `dir` that end in `suffix`, sorted: oldest first, for the names the spool
// makes. A folder that can't be listed has none.
std::vector<std::string> spoolNames(const std::string& dir, std::string_view suffix);

std::string queueDir();
std::string failedDir();

// True for a name the spool makes, without its extension: the time in nanoseconds since
// 1970, a hyphen and six digits.
bool isSpoolName(std::string_view stem);
// When a queued scan arrived: the time in its record, else the time in its spool name, else
// the zero time (nobody knows).
Time arrivalTime(std::string_view stem, const queued& record);

// The end of the name a message has in the queue folder while it is still coming in.
// Nothing takes such a file for a scan; one found at start was cut off by a crash.
inline constexpr std::string_view partialSuffix = ".eml.part";

// One message written into the queue as it arrives, so it is never held whole in memory.
// Its bytes go to NAME.eml.part; commit() makes it a queued message. A writer destroyed
// before that removes what it wrote.
class SpoolWriter {
public:
    // Creates the partial file in the queue folder.
    static Result<std::unique_ptr<SpoolWriter>> create();
    ~SpoolWriter();
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    // Appends to the message. After a failure nothing more is written, and commit() fails.
    Error write(std::string_view bytes);
    // Puts the message in the queue for `rcpts`: synced, its record written and synced
    // beside it, both renamed to NAME.eml and NAME.json, the folder synced. The renames and
    // the folder sync are done for several sessions' scans at once. When it returns no
    // error, the copier may be told the scan is safe; on an error the queue holds nothing
    // that will be sent (what could not be removed stays, unsent, until the next start).
    Error commit(const std::vector<std::string>& rcpts);
    // The bytes written so far.
    int64_t size() const { return size_; }
    // The NAME of the message: in the queue once commit() returned no error.
    const std::string& name() const { return name_; }

private:
    SpoolWriter(platform::NewFile file, std::string dir, std::string name)
        : file_(std::move(file)), dir_(std::move(dir)), name_(std::move(name)) {}
    std::string partialPath() const;
    void abandon();  // closes and removes the partial file

    platform::NewFile file_;
    std::string dir_;
    std::string name_;
    int64_t size_ = 0;
    Error failed_;
};

// Adds a message to the queue, as SpoolWriter does. It does not wake the sender.
Error enqueue(std::string_view message, const std::vector<std::string>& rcpts);

// At start, before any copier can connect: a partial message beside its record was complete
// and on disk when a crash stopped its rename, so the rename is finished; any other partial
// message, and any half-written record, is removed. Each one is logged. Names the spool does
// not make are left alone.
void removePartials();

struct QueueInfo {
    int64_t Count = 0;    // messages waiting (.json files in the queue)
    Time Received;        // arrivalTime of the oldest by name; zero when none or unknown
    std::string LastErr;  // of the oldest
};
// Never fails: an unreadable folder counts as empty, an unreadable oldest record gives
// the time in its name and empty text.
QueueInfo queueInfo();
// Tests: runs right after queueInfo or failedCount listed a folder, before the folder is
// looked at again, as a scan that arrives at that moment would (none: nothing runs).
void setAfterListingForTest(std::function<void()> hook);

// The number of .eml files in the failed folder (0 when it does not exist).
int64_t failedCount();

// The test message of the setup page, to `address`, every line ended by CR LF.
std::string testMessage(const std::string& address);

// A short size for people: "%d KB" up to 1048575 bytes, else "%.1f MB".
std::string size(int64_t n);

}  // namespace ferrovane::relay
