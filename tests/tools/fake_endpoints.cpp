// Linked only into `ferrovane-fakems`, the test build of the binary: before the program's main
// runs it points the identity platform and Graph at the fake Microsoft that black-box tests
// start on a fixed port inside their private network namespace, with an application ID of its
// own. When FERROVANE_TEST_MESSAGE_LIMITS is "IDLE_MS,TOTAL_MS" it also shortens the time
// limits of an incoming scan, FERROVANE_TEST_HTTP_LIMITS="TOTAL_MS,STALL_MS" the time limits
// of an outgoing request, and FERROVANE_TEST_SENDER_TICK_MS the sender's minute between
// passes, so a test can show them without waiting minutes. FERROVANE_TEST_BUILD_APP_ID stands in
// for the build's application ID (empty: a build that carries none). The shipped `ferrovane` never
// contains this file and reads no such variable.
//
// Not a static initialiser: the graph library's own globals are initialised after this file's
// (link order), and their initialisation would wipe what a static initialiser had set. The
// target links with -Wl,--wrap=main instead, so the C runtime calls __wrap_main, which sets
// the endpoints once every global exists and then runs the real main unchanged.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "graph/endpoints.h"
#include "graph/http.h"
#include "relay/listen.h"
#include "relay/sender.h"

// The TLS variant of the test build calls the same port over HTTPS (to meet TLS failures).
#ifndef FERROVANE_FAKE_BASE
#define FERROVANE_FAKE_BASE "http://127.0.0.1:18443"
#endif

extern "C" int __real_main(int argc, char** argv);

extern "C" int __wrap_main(int argc, char** argv) {
    ferrovane::graph::setEndpointsForTest(FERROVANE_FAKE_BASE, FERROVANE_FAKE_BASE);
    ferrovane::graph::setAppIDForTest("00000000-0000-0000-0000-00000000test");
    if (const char* buildApp = std::getenv("FERROVANE_TEST_BUILD_APP_ID")) {
        if (*buildApp == '\0') {
            ferrovane::graph::setNoAppIDForTest();
        } else {
            ferrovane::graph::setAppIDForTest(buildApp);
        }
    }
    if (const char* limits = std::getenv("FERROVANE_TEST_MESSAGE_LIMITS")) {
        long idle = 0, total = 0;
        if (std::sscanf(limits, "%ld,%ld", &idle, &total) == 2) {
            ferrovane::relay::setMessageTimeLimitsForTest(std::chrono::milliseconds(idle),
                                                          std::chrono::milliseconds(total));
        }
    }
    if (const char* limits = std::getenv("FERROVANE_TEST_HTTP_LIMITS")) {
        long total = 0, stall = 0;
        if (std::sscanf(limits, "%ld,%ld", &total, &stall) == 2) {
            ferrovane::graph::setRequestLimitsForTest(std::chrono::milliseconds(total), std::chrono::milliseconds(stall));
        }
    }
    if (const char* tick = std::getenv("FERROVANE_TEST_SENDER_TICK_MS")) {
        long ms = std::atol(tick);
        if (ms > 0) ferrovane::relay::setSenderTickForTest(std::chrono::milliseconds(ms));
    }
    return __real_main(argc, argv);
}
