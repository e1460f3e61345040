#include "relay/line_rate.h"

namespace ferrovane::relay {

namespace {
// The figure follows the last minute or two of sending: a line that changes (another PC
// starts a backup) is seen within a few scans.
constexpr double window = 60;
}  // namespace

void LineRate::addBusyTime(Clock::time_point now) {
    if (running_ > 0 && now > since_) busySeconds_ += std::chrono::duration<double>(now - since_).count();
    since_ = now;
}

void LineRate::sendStarted(Clock::time_point now) {
    addBusyTime(now);
    running_++;
}

void LineRate::sendEnded(Clock::time_point now, uint64_t bytesCarried) {
    addBusyTime(now);
    if (running_ > 0) running_--;
    bytes_ += static_cast<double>(bytesCarried);
    while (busySeconds_ > 2 * window) {
        busySeconds_ /= 2;
        bytes_ /= 2;
    }
}

std::optional<double> LineRate::bytesPerSecond() const {
    if (bytes_ <= 0 || busySeconds_ <= 0) return std::nullopt;
    return bytes_ / busySeconds_;
}

}  // namespace ferrovane::relay
