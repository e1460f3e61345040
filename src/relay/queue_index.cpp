#include "relay/queue_index.h"

namespace ferrovane::relay {

void QueueIndex::useFolder(const std::string& dir, const std::vector<std::string>& wentOut) {
    if (dir == dir_) return;
    *this = QueueIndex();
    dir_ = dir;
    wentOut_.insert(wentOut.begin(), wentOut.end());
}

void QueueIndex::learn(const std::vector<std::string>& listed) {
    for (const auto& name : listed) {
        if (!wentOut_.count(name) && !inFlight_.count(name)) waiting_.insert(name);
    }
}

std::optional<std::string> QueueIndex::peek() const {
    auto it = passAt_ ? waiting_.upper_bound(*passAt_) : waiting_.begin();
    if (it == waiting_.end()) return std::nullopt;
    return *it;
}

void QueueIndex::take(const std::string& name) {
    if (waiting_.erase(name) == 0) return;
    passAt_ = name;
    inFlight_.insert(name);
}

void QueueIndex::finish(const std::string& name, After after) {
    if (inFlight_.erase(name) == 0) return;
    if (after == After::waiting) waiting_.insert(name);
    if (after == After::wentOut) wentOut_.insert(name);
}

}  // namespace ferrovane::relay
