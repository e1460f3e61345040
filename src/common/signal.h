#pragma once
// The stop signal and the wake-up signal shared by the long-lived tasks.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ferrovane {

// Closed once, never reset. Copies share one state, so a task can keep its own copy.
class StopSignal {
public:
    StopSignal();
    void close();
    bool closed() const;
    // Waits until closed or the time has passed; true when closed.
    bool waitFor(std::chrono::nanoseconds timeout) const;
    void wait() const;

private:
    friend class WakeSignal;
    struct State;
    std::shared_ptr<State> state_;
};

// Holds at most one pending wake-up; setting it never blocks.
class WakeSignal {
public:
    void set();
    // Waits for a wake-up, the stop signal or the time limit, whichever comes first.
    // True when a wake-up was taken; false on time-out or stop.
    bool waitFor(std::chrono::nanoseconds timeout, const StopSignal& stop);
    // Takes a pending wake-up without waiting; true if there was one.
    bool take();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
};

}  // namespace ferrovane
