#include "common/signal.h"

#include <list>
#include <utility>
#include <vector>

namespace ferrovane {

// Closing the stop signal wakes its own waiters and every wake-up signal that is waiting
// on it: those register their lock and condition variable for the time of their wait.
struct StopSignal::State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::list<std::pair<std::mutex*, std::condition_variable*>> waiters;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::close() {
    std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters;
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        state_->cv.notify_all();
        waiters.assign(state_->waiters.begin(), state_->waiters.end());
    }
    // Taking each waiter's lock before notifying means none can miss the close between
    // its check and its wait.
    for (auto [mu, cv] : waiters) {
        std::lock_guard lock(*mu);
        cv->notify_all();
    }
}

bool StopSignal::closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
}

bool StopSignal::waitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
}

void StopSignal::wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->closed; });
}

void WakeSignal::set() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
}

bool WakeSignal::take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
}

bool WakeSignal::waitFor(std::chrono::nanoseconds timeout, const StopSignal& stop) {
    auto& st = *stop.state_;
    std::list<std::pair<std::mutex*, std::condition_variable*>>::iterator registration;
    {
        std::lock_guard lock(st.mu);
        registration = st.waiters.insert(st.waiters.end(), {&mu_, &cv_});
    }
    bool woken = false;
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mu_);
        while (!pending_ && !stop.closed()) {
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
        woken = std::exchange(pending_, false) && !stop.closed();
    }
    std::lock_guard lock(st.mu);
    st.waiters.erase(registration);
    return woken;
}

}  // namespace ferrovane
