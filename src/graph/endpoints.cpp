#include "graph/endpoints.h"

#include <cctype>
#include <mutex>

#include "build_config.h"
#include "common/text.h"
#include "graph/http.h"
#include "graph/send_as.h"

namespace ferrovane::graph {

namespace {

// The permissions name Graph's resource URI wherever the requests go: a test host for the
// endpoints does not change what is asked for.
const std::string graphResource = "https://graph.microsoft.com";
const std::string defaultTenant = "organizations";

std::mutex endpointsMu;
std::string testLoginHost, testGraphHost, testAppID;
bool appIDOverridden = false;

std::string withoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A tenant as one path segment: what can't stand in a domain or a GUID is percent-encoded,
// and so is a segment of dots alone, so a hand-edited config.json reaches no other path.
std::string asPathSegment(const std::string& tenant) {
    bool dotsOnly = tenant.find_first_not_of('.') == std::string::npos;
    std::string out;
    for (unsigned char c : tenant) {
        bool plain = std::isalnum(c) || c == '-' || c == '_' || (c == '.' && !dotsOnly);
        out += plain ? std::string(1, static_cast<char>(c)) : format("%%%02X", c);
    }
    return out;
}

std::string buildAppID() {
    std::lock_guard lock(endpointsMu);
    return appIDOverridden ? testAppID : build::appID;
}

}  // namespace

std::string loginHost() {
    std::lock_guard lock(endpointsMu);
    return withoutTrailingSlash(testLoginHost.empty() ? build::loginBase : testLoginHost);
}

std::string appID(const store::Config& config) { return config.AppID.empty() ? buildAppID() : config.AppID; }

std::string appID() { return appID(store::getConfig()); }

std::string appSource(const store::Config& config) {
    if (!config.AppID.empty()) return "own";
    return buildAppID().empty() ? "none" : "build";
}

std::string describeApp(const store::Config& config) {
    std::string source = appSource(config);
    if (source == "none") return "no app registration";
    if (source == "build") return "the app registration built into this copy of Ferrovane";
    std::string where = config.Tenant.empty() ? "with no tenant set" : "in the tenant " + config.Tenant;
    return "the organization's own app registration " + config.AppID + " " + where;
}

std::string tenantSegment(const store::Config& config) {
    return config.Tenant.empty() ? defaultTenant : asPathSegment(config.Tenant);
}

SignInApp signInApp(const store::Config& config) { return {appID(config), tenantSegment(config)}; }

std::string authBase(const SignInApp& app) { return loginHost() + "/" + app.tenant + "/oauth2/v2.0"; }

std::string authBase(const store::Config& config) { return authBase(signInApp(config)); }

std::string authBase() { return authBase(store::getConfig()); }

std::string graphBase() {
    std::lock_guard lock(endpointsMu);
    return withoutTrailingSlash(testGraphHost.empty() ? build::graphBase : testGraphHost) + "/v1.0";
}

std::string scopeBasic() {
    return "offline_access " + graphResource + "/Mail.Send " + graphResource + "/User.Read";
}

std::string scopeLarge() { return scopeBasic() + " " + graphResource + "/Mail.ReadWrite"; }

std::string scopeFor(const store::Config& config, ScopeUse use) {
    bool readWrite = use == ScopeUse::signIn ? config.AllowLarge : config.LargeGranted;
    return (readWrite ? scopeLarge() : scopeBasic()) + sendSharedScope(config, use);
}

std::string sendSharedScope(const store::Config& config, ScopeUse use) {
    // Asked for only while scans go out as another mailbox; a refresh only once it was granted.
    bool wanted = sendsAsAnother(config) && (use == ScopeUse::signIn || config.SendAsGranted);
    return wanted ? " " + graphResource + "/Mail.Send.Shared" : "";
}

std::string adminConsentURL(const store::Config& config) {
    return loginHost() + "/" + tenantSegment(config) + "/adminconsent?client_id=" + queryEscape(appID(config));
}

std::string adminConsentURL() { return adminConsentURL(store::getConfig()); }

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
