/*
 * Queues jobs under one mutex for detached threads, which are started on demand up to the wanted
 * number and then loop forever.
 */
#include "relay/workers.h"

#include <system_error>

namespace ferrovane::relay {

void WorkerPool::run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    // A thread for this job unless an idle one is left over after the jobs already waiting.
    if (idle_ <= static_cast<int>(jobs_.size()) && threads_ < wanted_) {
        try {
            std::thread([this] { work(); }).detach();
            threads_++;
            // Counted idle before it runs, so the next run() sees this thread as taken by the job
            // queued below.
            idle_++;
        } catch (const std::system_error&) {
            // With no thread at all nobody would take the job from the queue; otherwise it waits
            // for a running one.
            if (threads_ == 0) {
                lock.unlock();
                job();
                return;
            }
        }
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
}

int WorkerPool::threads() const {
    std::lock_guard lock(mu_);
    return threads_;
}

int WorkerPool::busy() const {
    std::lock_guard lock(mu_);
    return threads_ - idle_ + static_cast<int>(jobs_.size());
}

void WorkerPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        idle_--;
        lock.unlock();
        job();
        lock.lock();
        idle_++;
    }
}

}  // namespace ferrovane::relay
