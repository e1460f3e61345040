#pragma once
// A connection in memory: reads come from a script, writes are recorded.

#include <deque>
#include <string>

#include "net/conn.h"

namespace ferrovane::relay::testing {

class FakeConn : public net::Conn {
public:
    explicit FakeConn(std::vector<uint8_t> remote = {192, 168, 1, 20}) { remote_.ip = std::move(remote); }

    // Each entry is what one read returns (cut to the reader's buffer, the rest kept).
    std::deque<std::string> reads;
    std::string written;
    std::vector<std::string> writes;  // one per write call
    int closes = 0;
    bool failWrites = false;

    Result<size_t> read(void* buf, size_t n) override {
        if (reads.empty()) return size_t{0};
        std::string& next = reads.front();
        size_t k = std::min(n, next.size());
        std::copy_n(next.data(), k, static_cast<char*>(buf));
        next.erase(0, k);
        if (next.empty()) reads.pop_front();
        return k;
    }
    Result<size_t> write(const void* data, size_t n) override {
        if (failWrites) return tl::unexpected(net::closedError());
        writes.emplace_back(static_cast<const char*>(data), n);
        written += writes.back();
        return n;
    }
    using Conn::write;
    Error close() override {
        closes++;
        return {};
    }
    void setReadDeadline(net::Deadline) override {}
    void setWriteDeadline(net::Deadline) override {}
    net::Address localAddr() const override { return {}; }
    net::Address remoteAddr() const override { return remote_; }

private:
    net::Address remote_;
};

}  // namespace ferrovane::relay::testing
