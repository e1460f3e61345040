#pragma once
// How fast the office's line carries scans to Microsoft, measured from the sends themselves:
// the bytes of the scans that reached Microsoft, over the time during which at least one
// send was running. Several sends side by side share the line, so the figure is the line's,
// not one send's. Slow answers from Microsoft make it lower than the line really is, which
// only makes the sender more careful.

#include <chrono>
#include <cstdint>
#include <optional>

namespace ferrovane::relay {

class LineRate {
public:
    using Clock = std::chrono::steady_clock;

    void sendStarted(Clock::time_point now);
    // `bytesCarried`: the scan's size when Microsoft answered the send, else 0 (what never
    // crossed the line says nothing about it).
    void sendEnded(Clock::time_point now, uint64_t bytesCarried);

    // Bytes a second; nothing until a send has carried bytes.
    std::optional<double> bytesPerSecond() const;

private:
    void addBusyTime(Clock::time_point now);

    int running_ = 0;
    Clock::time_point since_;  // the last start or end while sends ran
    double busySeconds_ = 0;
    double bytes_ = 0;
};

}  // namespace ferrovane::relay
