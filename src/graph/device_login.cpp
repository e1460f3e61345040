#include "graph/device_login.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "graph/call.h"
#include "graph/endpoints.h"
#include "graph/explain.h"
#include "graph/http.h"
#include "graph/send_as.h"
#include "graph/sign_in_mode.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::graph {

namespace {

// loginMu guards activeLogin and the State and Message of every record, active or not.
std::mutex loginMu;
std::shared_ptr<DeviceLogin> activeLogin;

std::atomic<int> polls{0};

std::mutex sleepMu;
PollSleep pollSleep;

void sleepFor(std::chrono::seconds wait) {
    PollSleep fn;
    {
        std::lock_guard lock(sleepMu);
        fn = pollSleep;
    }
    if (fn) {
        fn(wait);
    } else {
        std::this_thread::sleep_for(wait);
    }
}

}  // namespace

int runningLoginPolls() { return polls.load(); }

void setPollSleepForTest(PollSleep fn) {
    std::lock_guard lock(sleepMu);
    pollSleep = std::move(fn);
}

json::Record loginRecord(const DeviceLogin& login) {
    json::Record r = json::Record::object();
    r["method"] = login.Method;
    if (!login.UserCode.empty()) r["user_code"] = login.UserCode;
    if (!login.URI.empty()) r["verification_uri"] = login.URI;
    r["state"] = login.State;
    r["message"] = login.Message;
    return r;
}

void setLogin(const std::shared_ptr<DeviceLogin>& record, const std::string& state, const std::string& message) {
    std::lock_guard lock(loginMu);
    record->State = state;
    record->Message = message;
}

void setActiveLogin(const std::shared_ptr<DeviceLogin>& record) {
    std::lock_guard lock(loginMu);
    activeLogin = record;
}

void endWaitingLogin(const std::string& message) {
    std::lock_guard lock(loginMu);
    if (activeLogin && activeLogin->State == "waiting") {
        activeLogin->State = "failed";
        activeLogin->Message = message;
    }
}

std::optional<DeviceLogin> currentLogin() {
    std::lock_guard lock(loginMu);
    if (!activeLogin) return std::nullopt;
    return *activeLogin;
}

Result<DeviceLogin> startLogin() {
    store::Config config = store::getConfig();
    auto signingIn = personSignInApp(config);
    if (!signingIn) return fail(signingIn.error());
    const SignInApp& app = *signingIn;

    HttpRequest request;
    request.method = "POST";
    request.url = authBase(app) + "/devicecode";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = encodeForm({{"client_id", app.clientID}, {"scope", scopeFor(config, ScopeUse::signIn)}});
    auto response = httpClient(request);
    if (!response) return fail(response.error());

    auto doc = json::parse(response->body);
    std::string deviceCode, description;
    if (doc && doc->is_object()) {
        deviceCode = json::readText(*doc, "device_code");
        description = json::readText(*doc, "error_description");
    }
    if (deviceCode.empty())
        return fail(format("couldn't start sign-in: %s", explainAuthError("", description).c_str()));

    auto record = std::make_shared<DeviceLogin>();
    record->Method = "device";
    record->UserCode = json::readText(*doc, "user_code");
    record->URI = json::readText(*doc, "verification_uri");
    record->State = "waiting";
    DeviceLogin copy;
    {
        std::lock_guard lock(loginMu);
        activeLogin = record;
        copy = *record;
    }
    // A code lives a quarter of an hour and is polled every few seconds. Held to a day and a
    // minute, a reply's figures cannot overflow the clock or stall the sign-in.
    int64_t interval = std::min<int64_t>(json::readInteger(*doc, "interval"), 60);
    int64_t expiresIn = std::clamp<int64_t>(json::readInteger(*doc, "expires_in"), 0, 24 * 3600);
    // The poll task owns its record and its code; nothing waits for it or cancels it.
    ++polls;
    std::thread([=] {
        pollLogin(record, deviceCode, interval, expiresIn, app);
        --polls;
    }).detach();
    return copy;
}

void pollLogin(std::shared_ptr<DeviceLogin> record, std::string deviceCode, int64_t interval, int64_t expiresIn,
               SignInApp app) {
    Time deadline = Time::now().add(std::chrono::seconds(expiresIn));
    std::chrono::seconds wait(interval < 1 ? 5 : interval);
    for (;;) {
        if (!(Time::now() < deadline)) {
            setLogin(record, "failed", "The code expired. Start again.");
            return;
        }
        sleepFor(wait);
        if (signInApp(store::getConfig()) != app) {
            setLogin(record, "failed", appChangedDuringSignIn);
            return;
        }
        auto reply = postForm(authBase(app) + "/token", {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                         {"client_id", app.clientID},
                                                         {"device_code", deviceCode}});
        if (!reply) continue;  // the network or the server had a moment; the code is still good
        if (reply->Error.empty()) {
            auto address = finishLogin(*reply, app);
            if (!address) {
                setLogin(record, "failed", address.error().text());
            } else {
                setLogin(record, "done", *address);
            }
            return;
        }
        if (reply->Error == "slow_down") {
            wait += std::chrono::seconds(5);
            continue;
        }
        if (reply->Error == "authorization_pending") continue;
        setLogin(record, "failed", explainAuthError(reply->Error, reply->Description));
        return;
    }
}

Result<std::string> finishLogin(const tokenResp& reply, const SignInApp& app) {
    if (Error err = saveTokens(reply, app)) return fail(err);
    auto address = whoAmI();
    if (!address) return fail(address.error());
    std::string mailbox = *address;
    store::updateConfig([&](store::Config& c) { c.Account = mailbox; });
    store::logf("Signed in as %s", mailbox.c_str());
    store::Config config = store::getConfig();
    if (config.AllowLarge) {
        if (config.LargeGranted) {
            store::logf("Scans over 3 MB are allowed: Microsoft granted Mail.ReadWrite");
        } else {
            store::logf("Microsoft didn't grant Mail.ReadWrite, so scans over 3 MB still can't be sent. An admin may "
                        "need to approve it; then sign in again.");
        }
    }
    if (sendsAsAnother(config)) {
        if (config.SendAsGranted) {
            store::logf("Scans go out as %s: Microsoft granted Mail.Send.Shared", config.SendAs.c_str());
        } else {
            store::logf("Microsoft didn't grant Mail.Send.Shared, so scans can't go out as %s yet. An admin may need "
                        "to approve it; then sign in again.",
                        config.SendAs.c_str());
        }
    }
    return mailbox;
}

}  // namespace ferrovane::graph
