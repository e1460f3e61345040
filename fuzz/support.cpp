#include "support.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

namespace ferrovane::fuzz {

Result<size_t> MemoryConn::read(void* buf, size_t n) {
    if (closed_) return fail(net::closedError());
    size_t left = input_.size() - pos_;
    size_t take = std::min(n, left);
    if (readSize_ > 0) take = std::min(take, readSize_);
    std::memcpy(buf, input_.data() + pos_, take);
    pos_ += take;
    return take;
}

Result<size_t> MemoryConn::write(const void* data, size_t n) {
    if (closed_) return fail(net::closedError());
    output_.append(static_cast<const char*>(data), n);
    return n;
}

Error MemoryConn::close() {
    closed_ = true;
    return Error();
}

namespace {

std::string& dataDirPath() {
    static std::string path;
    return path;
}

void removeDataDir() {
    std::error_code ec;
    if (!dataDirPath().empty()) std::filesystem::remove_all(dataDirPath(), ec);
}

}  // namespace

void useScratchDataDir() {
    if (!dataDirPath().empty()) return;
    char tmpl[] = "/dev/shm/ferrovane-fuzz-XXXXXX";
    char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    dataDirPath() = dir;
    setenv("ProgramData", dir, 1);
    std::atexit(removeDataDir);
}

std::string scratchDataDir() { return dataDirPath() + "/ferrovane"; }

void emptyFolder(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

void check(bool ok, const std::string& what, std::string_view detail) {
    if (ok) return;
    std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<size_t>(detail.size(), 2000)),
                                      detail.data());
    std::abort();
}

void checkReplies(const std::string& output) {
    size_t pos = 0;
    std::string continuing;  // the code of a reply that said "-"
    while (pos < output.size()) {
        size_t end = output.find("\r\n", pos);
        check(end != std::string::npos, "a reply line without CR LF", output.substr(pos));
        std::string line = output.substr(pos, end - pos);
        check(line.find_first_of("\r\n") == std::string::npos, "a bare CR or LF inside a reply line", line);
        bool shaped = line.size() >= 4 && line[0] >= '2' && line[0] <= '5' && std::isdigit(uint8_t(line[1])) &&
                      std::isdigit(uint8_t(line[2])) && (line[3] == ' ' || line[3] == '-');
        check(shaped, "a reply line that is not '<code> text' or '<code>-text'", line);
        std::string code = line.substr(0, 3);
        check(continuing.empty() || continuing == code, "a multi-line reply that changes its code", line);
        continuing = line[3] == '-' ? code : "";
        pos = end + 2;
    }
    check(continuing.empty(), "a multi-line reply without its last line", output);
}

namespace {

// The message after DATA that starts at `pos` of the input, read line by line as RFC 5321
// says: a line of a single dot ends it, a dot that starts any other line is dropped. Nothing
// when the input ends first.
std::optional<std::string> unstuffFrom(const std::string& input, size_t pos) {
    std::string out;
    while (pos < input.size()) {
        size_t lf = input.find('\n', pos);
        if (lf == std::string::npos) {
            // The closing dot may be the very last bytes, with the line end cut off.
            return input.compare(pos, std::string::npos, ".") == 0 || input.compare(pos, std::string::npos, ".\r") == 0
                       ? std::optional<std::string>(out)
                       : std::nullopt;
        }
        std::string_view line(input.data() + pos, lf + 1 - pos);
        if (line == ".\n" || line == ".\r\n") return out;
        if (line.front() == '.') line.remove_prefix(1);
        out += line;
        pos = lf + 1;
    }
    return std::nullopt;
}

bool afterData(const std::string& message, const std::string& input) {
    if (!message.empty() && message.back() != '\n') return false;
    for (size_t pos = input.find('\n'); pos != std::string::npos; pos = input.find('\n', pos + 1)) {
        if (unstuffFrom(input, pos + 1) == message) return true;
    }
    return false;
}

// Every "BDAT <size>" command of the input (any letter case) and where its data starts. A
// command may start anywhere: right after the previous chunk's data, too. Like the engine,
// it takes a space or tab after the word, then any blanks (a stray CR included).
struct Chunk {
    size_t start;
    size_t size;
};
std::vector<Chunk> bdatChunks(const std::string& input) {
    std::vector<Chunk> out;
    for (size_t pos = 0; pos + 5 <= input.size(); ++pos) {
        if (strncasecmp(input.data() + pos, "BDAT", 4) != 0 || (input[pos + 4] != ' ' && input[pos + 4] != '\t')) {
            continue;
        }
        size_t end = input.find('\n', pos);
        if (end == std::string::npos) break;
        size_t i = pos + 5;
        while (i < end && std::string_view(" \t\r\f\v").find(input[i]) != std::string_view::npos) ++i;
        uint64_t size = 0;
        bool digits = false;
        while (i < end && std::isdigit(uint8_t(input[i])) && size < (1ULL << 40)) {
            size = size * 10 + uint64_t(input[i] - '0');
            digits = true;
            ++i;
        }
        if (digits && end + 1 + size <= input.size()) out.push_back({end + 1, size_t(size)});
    }
    return out;
}

bool fromChunks(const std::string& message, const std::string& input) {
    std::vector<Chunk> chunks = bdatChunks(input);
    // Which lengths of the message's start can be made of chunks, and the last chunk used.
    std::set<std::pair<size_t, size_t>> reached = {{0, SIZE_MAX}};
    std::set<std::pair<size_t, size_t>> seen;
    while (!reached.empty()) {
        auto [done, last] = *reached.begin();
        reached.erase(reached.begin());
        if (!seen.insert({done, last}).second) continue;
        if (done == message.size()) return true;
        for (size_t i = last == SIZE_MAX ? 0 : last + 1; i < chunks.size(); ++i) {
            const Chunk& c = chunks[i];
            if (done + c.size > message.size()) continue;
            if (input.compare(c.start, c.size, message, done, c.size) == 0) reached.insert({done + c.size, i});
        }
    }
    return false;
}

}  // namespace

bool cameFromInput(const std::string& message, const std::string& input) {
    return afterData(message, input) || fromChunks(message, input);
}

}  // namespace ferrovane::fuzz
