#include "relay/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "common/json.h"
#include "common/text.h"
#include "health/sender_address.h"
#include "platform/platform.h"
#include "store/config.h"
#include "store/files.h"

namespace ferrovane::relay {

namespace {

// Raised once for every name tried, so two messages in the same nanosecond still differ.
std::atomic<uint64_t> nameSequence{0};

std::string nextName() {
    uint64_t seq = ++nameSequence;
    return format("%lld-%06d", static_cast<long long>(Time::now().unixNanos()), static_cast<int>(seq % 1000000));
}

// Writes all of `data`; returns 0 or the errno of the failure.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Writes `data` to an open file, syncs and closes it; the first failure wins.
Error finishFile(int fd, const std::string& path, std::string_view data) {
    Error failed;
    if (int err = writeAll(fd, data)) failed = Error::fromErrno("couldn't write " + path + ": ", err);
    else if (::fsync(fd) != 0) failed = Error::fromErrno("couldn't write " + path + ": ", errno);
    if (::close(fd) != 0 && failed.empty()) failed = Error::fromErrno("couldn't close " + path + ": ", errno);
    return failed;
}

// The names in `dir` that end in `suffix`; nothing when the folder cannot be read.
std::vector<std::string> namesEndingIn(const std::string& dir, std::string_view suffix) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (endsWith(name, suffix)) out.emplace_back(name);
    }
    ::closedir(d);
    return out;
}

std::string folderOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

}  // namespace

Error syncFolder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("couldn't open " + dir + ": ", errno);
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return Error::fromErrno("couldn't sync " + dir + ": ", err);
    return Error();
}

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

Result<std::string> readSpoolFile(const std::string& path) { return store::readWholeFile(path); }

Result<queued> readQueued(const std::string& path) {
    auto text = readSpoolFile(path);
    if (!text) return fail(text.error());
    auto record = decodeQueued(*text);
    if (!record) return fail(Error::wrap(path + ": ", record.error()));
    return record;
}

Error writeQueued(const std::string& path, const queued& record) {
    // The temporary name must not end in ".json": the queue counts those as messages.
    std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error::fromErrno("couldn't create " + temp + ": ", errno);
    ::fchmod(fd, 0600);  // a leftover temporary file keeps its old mode otherwise
    if (Error e = finishFile(fd, temp, encodeQueued(record))) {
        ::unlink(temp.c_str());
        return e;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        Error e = Error::fromErrno("couldn't write " + path + ": ", errno);
        ::unlink(temp.c_str());
        return e;
    }
    return syncFolder(folderOf(path));
}

std::string queueDir() { return (std::filesystem::path(store::dataDir()) / "queue").string(); }

std::string failedDir() { return (std::filesystem::path(store::dataDir()) / "failed").string(); }

Error enqueue(std::string_view message, const std::vector<std::string>& rcpts) {
    queued record;
    record.Rcpts = rcpts;
    record.Received = Time::now();

    std::string dir = queueDir();
    std::string name, eml;
    int fd = -1;
    bool madeFolder = false;
    while (fd < 0) {
        name = nextName();
        eml = dir + "/" + name + ".eml";
        fd = ::open(eml.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno == EEXIST) continue;
        int err = errno;
        // A queue folder removed while the service runs (by hand, by a clean-up tool) is made
        // again, or no copier could hand over a scan until the next start.
        if (err == ENOENT && !madeFolder) {
            madeFolder = true;
            if (!platform::makePrivateFolders(dir)) continue;
        }
        return Error::fromErrno("couldn't create " + eml + ": ", err);
    }
    // The message must be on disk before its record makes it visible to the sender.
    if (Error e = finishFile(fd, eml, message)) {
        ::unlink(eml.c_str());
        return e;
    }
    // writeQueued syncs the folder last, which also keeps the new .eml entry.
    return writeQueued(dir + "/" + name + ".json", record);
}

QueueInfo queueInfo() {
    QueueInfo info;
    std::string dir = queueDir();
    std::vector<std::string> names = namesEndingIn(dir, ".json");
    info.Count = static_cast<int64_t>(names.size());
    if (names.empty()) return info;
    auto oldest = std::min_element(names.begin(), names.end());
    if (auto record = readQueued(dir + "/" + *oldest)) {
        info.Received = record->Received;
        info.LastErr = record->LastErr;
    }
    return info;
}

int64_t failedCount() { return static_cast<int64_t>(namesEndingIn(failedDir(), ".eml").size()); }

std::string testMessage(const std::string& address) {
    std::string out;
    out += format("From: Ferrovane <%s>\r\n", health::placeholderSender);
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
