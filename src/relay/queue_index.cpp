#include "relay/queue_index.h"

namespace ferrovane::relay {

void QueueIndex::useFolder(const std::string& dir) {
    if (dir == dir_) return;
    *this = QueueIndex();
    dir_ = dir;
}

void QueueIndex::learn(const std::vector<std::string>& listed) {
    for (const auto& name : listed) {
        if (!wentOut_.count(name)) waiting_.insert(name);
    }
}

std::optional<std::string> QueueIndex::next() {
    auto it = passAt_ ? waiting_.upper_bound(*passAt_) : waiting_.begin();
    while (it != waiting_.end() && inFlight_.count(*it)) ++it;
    if (it == waiting_.end()) return std::nullopt;
    passAt_ = *it;
    inFlight_.insert(*it);
    return *it;
}

void QueueIndex::finish(const std::string& name, After after) {
    inFlight_.erase(name);
    if (after == After::waiting) return;
    waiting_.erase(name);
    if (after == After::wentOut) wentOut_.insert(name);
}

}  // namespace ferrovane::relay
