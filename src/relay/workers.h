#pragma once
// A fixed set of long-lived threads that run the jobs handed to them, in the order given.
// They live as long as the process: GLib (under GMime) keeps state per thread, which a static
// build on Windows never frees when a thread ends, so a thread per scan would leak.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrovane::relay {

class WorkerPool {
public:
    explicit WorkerPool(int threads) : wanted_(threads) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands the job to a free thread. When no thread can be started (the system has none
    // left), the job runs here, on the caller's thread.
    void run(std::function<void()> job);

    // Threads started so far, and how many of them are running a job now.
    int threads() const;
    int busy() const;

private:
    void work();

    const int wanted_;
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    int threads_ = 0;
    int idle_ = 0;
};

}  // namespace ferrovane::relay
