#pragma once
// How the service and the console run `run` on both platforms: on a thread of its own,
// until a stop request arrives in the platform's own way.

#include <functional>

#include "common/signal.h"

namespace ferrovane::platform {

// Starts `run` with `stop` on a thread of its own, then calls `waitForStopRequest`. When
// that returns, closes `stop` and gives `run` at most 10 seconds to return, then calls
// `whenDone` (the Windows service reports that it has stopped). Then the process ends with
// exit code 0 without exit handlers or static destructors: other threads (the setup
// server's, a sign-in's poll, or `run` itself when it is stuck) may still be working, and
// the process must not be torn down under them. Returns, with exit code 1, only when no
// thread could be started.
int runOnItsOwnThread(const std::function<void(StopSignal)>& run, StopSignal stop,
                      const std::function<void()>& waitForStopRequest,
                      const std::function<void()>& whenDone = nullptr);

}  // namespace ferrovane::platform
