// The identity platform's and Graph's JSON replies: the token refresh (graph/tokens), the
// start and the polling of a code sign-in (graph/device_login), a Graph request and the
// "who am I" lookup (graph/call), and the sign-in error texts (graph/explain).
//
// Input: a selector byte (which exchange), a status byte (the HTTP status Microsoft
// answers), then the reply body; a NUL byte in it starts the body of the next reply.
//
// Beyond not crashing it checks that no reply is taken for a success it is not: a refresh
// only succeeds with an access token, a sign-in only ends "done" with a mailbox, which is
// then the signed-in account, and a Graph error reads "Microsoft 365 said <status>: ..." on
// one line; and that every sign-in failure explained to people is one non-empty line.
#include <string>
#include <thread>
#include <vector>

#include "graph/call.h"
#include "graph/device_login.h"
#include "graph/endpoints.h"
#include "graph/explain.h"
#include "graph/http.h"
#include "graph/tokens.h"
#include "store/config.h"
#include "support.h"

using namespace ferrovane;

namespace {

int status = 200;
std::vector<std::string> replies;  // the bodies still to give, first first
std::string storedRefresh;         // the protected refresh token of the signed-in mailbox

Result<graph::HttpResponse> answer(const graph::HttpRequest&) {
    graph::HttpResponse response;
    // A code sign-in's poll that outlives its reply gives up at once.
    if (replies.empty()) {
        response.status = 400;
        response.body = R"({"error":"expired_token","error_description":"AADSTS70020: The code expired."})";
        return response;
    }
    response.status = status;
    response.body = replies.front();
    replies.erase(replies.begin());
    return response;
}

void signedIn() {
    graph::dropToken();
    store::updateConfig([](store::Config& c) {
        c.Account = "scans@example.com";
        c.RefreshToken = storedRefresh;
        c.SignInError.clear();
    });
}

bool oneLine(const std::string& text) { return !text.empty() && text.find_first_of("\r\n") == std::string::npos; }

void refresh() {
    signedIn();
    auto token = graph::token();
    if (token) {
        fuzz::check(!token->empty(), "a token refresh taken as a success without an access token");
    } else {
        fuzz::check(!token.error().text().empty(), "a refresh failure without a reason");
    }
}

void deviceStart() {
    auto login = graph::startLogin();
    if (login) {
        fuzz::check(login->Method == "device" && login->State == "waiting", "a code sign-in that did not start waiting");
    } else {
        fuzz::check(login.error().text().rfind("couldn't start sign-in: ", 0) == 0, "an unexplained sign-in failure",
                    login.error().text());
    }
    while (graph::runningLoginPolls() > 0) std::this_thread::yield();
}

void devicePoll() {
    store::updateConfig([](store::Config& c) { c.Account.clear(); });
    auto record = std::make_shared<graph::DeviceLogin>();
    record->Method = "device";
    record->State = "waiting";
    graph::pollLogin(record, "fuzz-device-code", 1, 900, graph::signInApp(store::getConfig()));
    fuzz::check(record->State == "done" || record->State == "failed", "a sign-in that ended neither done nor failed",
                record->State);
    if (record->State == "done") {
        fuzz::check(!record->Message.empty(), "a sign-in done without a mailbox");
        fuzz::check(store::getConfig().Account == record->Message, "a sign-in done for another mailbox");
    } else {
        fuzz::check(!record->Message.empty(), "a failed sign-in without a reason");
    }
}

void graphCall() {
    signedIn();
    graph::tokenResp cached;
    cached.AccessToken = "fuzz-access-token";
    cached.ExpiresIn = 100000000;
    (void)graph::saveTokens(cached);
    auto me = graph::whoAmI();
    if (!me && me.error().is(ErrorKind::graph)) {
        const std::string& text = me.error().text();
        std::string prefix = "Microsoft 365 said " + std::to_string(status) + ": ";
        fuzz::check(text.rfind(prefix, 0) == 0 && text.find_first_of("\r\n") == std::string::npos,
                    "a Graph error that does not say the status on one line", text);
    }
}

void explain(const std::string& error, const std::string& description) {
    fuzz::check(oneLine(graph::explainAuthError(error, description)), "a sign-in explanation that is not one line",
                graph::explainAuthError(error, description));
    std::string code = graph::aadstsCode(description, error);
    fuzz::check(code == error || code.rfind("AADSTS", 0) == 0, "an AADSTS code that is neither code nor fallback");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchDataDir();
    store::loadConfig();
    graph::setAppIDForTest("00000000-0000-0000-0000-000000000000");
    graph::setPollSleepForTest([](std::chrono::seconds) {});
    graph::tokenResp first;
    first.AccessToken = "fuzz-access-token";
    first.RefreshToken = "fuzz-refresh-token";
    first.ExpiresIn = 3600;
    (void)graph::saveTokens(first);
    storedRefresh = store::getConfig().RefreshToken;
    graph::setHttpClientForTest(answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const int statuses[] = {200, 201, 400, 401, 403, 404, 429, 500, 503};
    status = statuses[data[1] % std::size(statuses)];
    std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    replies.clear();
    for (size_t pos = 0; pos <= body.size();) {
        size_t nul = body.find('\0', pos);
        if (nul == std::string::npos) nul = body.size();
        replies.push_back(body.substr(pos, nul - pos));
        pos = nul + 1;
    }
    switch (data[0] % 5) {
        case 0: refresh(); break;
        case 1: deviceStart(); break;
        case 2: devicePoll(); break;
        case 3: graphCall(); break;
        default: explain(replies.front(), replies.size() > 1 ? replies[1] : ""); break;
    }
    return 0;
}
