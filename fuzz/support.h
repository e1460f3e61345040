#pragma once
// What the fuzz targets share: a connection over memory, a private data folder, and the
// checks of what an SMTP client is told and what a message becomes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn.h"

namespace ferrovane::fuzz {

// A client connection whose input is fixed bytes and whose output is collected. Each read
// hands out at most `readSize` bytes (0: as many as asked), so a target can split the input
// across reads the way a network does. Deadlines never pass: the input simply ends.
class MemoryConn : public net::Conn {
public:
    MemoryConn(std::string input, size_t readSize) : input_(std::move(input)), readSize_(readSize) {}

    Result<size_t> read(void* buf, size_t n) override;
    Result<size_t> write(const void* data, size_t n) override;
    using Conn::write;
    Error close() override;
    void setReadDeadline(net::Deadline) override {}
    void setWriteDeadline(net::Deadline) override {}
    net::Address localAddr() const override { return {{192, 168, 1, 2}, 25}; }
    net::Address remoteAddr() const override { return {{192, 168, 1, 20}, 40000}; }

    const std::string& output() const { return output_; }

private:
    std::string input_;
    size_t pos_ = 0;
    size_t readSize_;
    std::string output_;
    bool closed_ = false;
};

// Points the data folder at a new private folder in memory (removed at exit), once.
void useScratchDataDir();
std::string scratchDataDir();
// Removes every file in a folder (not the folder itself).
void emptyFolder(const std::string& dir);

// Aborts with the message and the offending text when `ok` is false: the finding libFuzzer
// reports.
void check(bool ok, const std::string& what, std::string_view detail = {});

// Every line a server wrote is an SMTP reply line: three digits from 2xx to 5xx, a space or
// a hyphen, text, CR LF; a reply that continues with "-" goes on with the same code.
void checkReplies(const std::string& output);

// Whether `message` can have come from `input` as the engine reads it: after DATA, it is
// what follows a line end of the input up to the closing dot with the leading dots of the
// lines dropped (an independent reading, line by line); with BDAT it is the data of BDAT
// chunks of the input, joined in order.
bool cameFromInput(const std::string& message, const std::string& input);

}  // namespace ferrovane::fuzz
