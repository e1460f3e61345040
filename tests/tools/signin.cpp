// DEVELOPER TOOL, built only with the tests: signs a mailbox in with a code entered on any
// device, for trying the sender against a real tenant before the setup page exists. It is not
// part of the product and is never installed.
//
//   ferrovane-signin            (as a user that can write the data folder)
//
// It loads the settings from the data folder, asks the identity platform for a code, prints
// the code and the address to enter it at, waits for the sign-in to finish and prints the
// outcome. The sign-in is saved in the settings exactly as the service keeps it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "graph/device_login.h"
#include "graph/endpoints.h"
#include "store/config.h"

using namespace ferrovane;

int main() {
    std::printf("ferrovane-signin: developer tool, not part of the product.\n");
    if (graph::appID().empty()) {
        std::fprintf(stderr, "This build has no application ID: configure with -DFERROVANE_APP_ID=<your app's client ID>.\n");
        return 2;
    }
    store::loadConfig();
    std::printf("Data folder: %s\n", store::dataDir().c_str());

    auto started = graph::startLogin();
    if (!started) {
        std::fprintf(stderr, "Could not start the sign-in: %s\n", started.error().text().c_str());
        return 1;
    }
    std::printf("Open %s and enter the code %s\n", started->URI.c_str(), started->UserCode.c_str());
    std::fflush(stdout);

    // The poll runs on its own task; wait for it to settle the record.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto now = graph::currentLogin();
        if (!now) {
            std::fprintf(stderr, "The sign-in record went away.\n");
            return 1;
        }
        if (now->State == "waiting") continue;
        while (graph::runningLoginPolls() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (now->State == "done") {
            std::printf("Signed in: %s (mailbox %s)\n", now->Message.c_str(), store::getConfig().Account.c_str());
            return 0;
        }
        std::fprintf(stderr, "Sign-in failed: %s\n", now->Message.c_str());
        return 1;
    }
}
