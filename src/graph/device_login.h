#pragma once
// Signing a mailbox in with a code entered on any device, and the progress record that the
// setup page shows for both kinds of sign-in.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "graph/tokens.h"

namespace ferrovane::graph {

struct DeviceLogin {
    std::string Method;    // "device" or "browser"
    std::string UserCode;  // "user_code", left out when empty
    std::string URI;       // "verification_uri", left out when empty
    std::string State;     // "waiting", "done" or "failed"
    std::string Message;
};

Result<DeviceLogin> startLogin();
std::optional<DeviceLogin> currentLogin();
// Sets State and Message of that record (the active one or an older one) under loginMu.
void setLogin(const std::shared_ptr<DeviceLogin>& record, const std::string& state, const std::string& message);
// Makes a record the active one (browser sign-in outcomes use this too).
void setActiveLogin(const std::shared_ptr<DeviceLogin>& record);
// Polls for the code of `record`, through the app and tenant the sign-in started with; ends
// when another app or tenant is in use.
void pollLogin(std::shared_ptr<DeviceLogin> record, std::string deviceCode, int64_t interval, int64_t expiresIn,
               SignInApp app);
// Completes a sign-in that started with `app`.
Result<std::string> finishLogin(const tokenResp& reply, const SignInApp& app);
// A device sign-in that is still waiting is shown as failed with `message` (its code belongs
// to an app that is no longer in use).
void endWaitingLogin(const std::string& message);

// The record as the setup page and the status document send it: "method", "user_code" and
// "verification_uri" (both left out when empty), "state", "message".
json::Record loginRecord(const DeviceLogin& login);

// The poll task's wait between requests; tests replace it so no real seconds pass. An
// empty function restores the real sleep.
using PollSleep = std::function<void(std::chrono::seconds)>;
void setPollSleepForTest(PollSleep fn);
// How many poll tasks are still running (tests wait for them to end).
int runningLoginPolls();

}  // namespace ferrovane::graph
