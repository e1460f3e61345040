#include "graph/endpoints.h"

#include <mutex>

#include "build_config.h"
#include "graph/http.h"

namespace ferrovane::graph {

namespace {

// The permissions name Graph's resource URI wherever the requests go: a test host for the
// endpoints does not change what is asked for.
const std::string graphResource = "https://graph.microsoft.com";

std::mutex endpointsMu;
std::string testLoginHost, testGraphHost, testAppID;
bool appIDOverridden = false;

std::string withoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::string loginHost() {
    std::lock_guard lock(endpointsMu);
    return withoutTrailingSlash(testLoginHost.empty() ? build::loginBase : testLoginHost);
}

std::string authBase() { return loginHost() + "/organizations/oauth2/v2.0"; }

std::string graphBase() {
    std::lock_guard lock(endpointsMu);
    return withoutTrailingSlash(testGraphHost.empty() ? build::graphBase : testGraphHost) + "/v1.0";
}

std::string appID() {
    std::lock_guard lock(endpointsMu);
    return appIDOverridden ? testAppID : build::appID;
}

std::string scopeBasic() {
    return "offline_access " + graphResource + "/Mail.Send " + graphResource + "/User.Read";
}

std::string scopeLarge() { return scopeBasic() + " " + graphResource + "/Mail.ReadWrite"; }

std::string adminConsentURL() {
    return loginHost() + "/organizations/adminconsent?client_id=" + queryEscape(appID());
}

void setEndpointsForTest(const std::string& login, const std::string& graph) {
    std::lock_guard lock(endpointsMu);
    testLoginHost = login;
    testGraphHost = graph;
}

void setAppIDForTest(const std::string& id) {
    std::lock_guard lock(endpointsMu);
    testAppID = id;
    appIDOverridden = !id.empty();
}

void setNoAppIDForTest() {
    std::lock_guard lock(endpointsMu);
    testAppID.clear();
    appIDOverridden = true;
}

}  // namespace ferrovane::graph
