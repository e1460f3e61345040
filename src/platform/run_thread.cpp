#include "platform/run_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ferrovane::platform {

namespace {

struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

}  // namespace

int runOnItsOwnThread(const std::function<void(StopSignal)>& run, StopSignal stop,
                      const std::function<void()>& waitForStopRequest, const std::function<void()>& whenDone) {
    auto done = std::make_shared<Done>();
    std::thread runner;
    try {
        runner = std::thread([run, stop, done] {
            run(stop);
            std::lock_guard lock(done->mu);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (const std::system_error&) {
        // Without its thread nothing can work; the service manager restarts a service that fails.
        return 1;
    }

    waitForStopRequest();
    stop.close();

    bool finished;
    {
        std::unique_lock lock(done->mu);
        finished = done->cv.wait_for(lock, std::chrono::seconds(10), [&] { return done->done; });
    }
    if (finished) runner.join();
    if (whenDone) whenDone();
    // The same end on every path; `runner` is never destroyed while it may still run.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace ferrovane::platform
