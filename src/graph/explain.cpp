#include "graph/explain.h"

#include <cctype>

#include "build_config.h"
#include "common/process.h"
#include "common/text.h"
#include "graph/endpoints.h"
#include "store/config.h"

namespace ferrovane::graph {

namespace {

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

const std::string redirectPlatform =
    format("the platform \"Mobile and desktop applications\" with the redirect URI http://localhost:%d/auth/callback",
           uiPort);

// What to fix in the organization's own app registration, for the refusals that come from it;
// empty for any other refusal.
std::string registrationProblem(const store::Config& config, const std::string& error, const std::string& d) {
    const bool own = appSource(config) == "own";
    if (!config.Tenant.empty() && hasErrorCode(d, "AADSTS90002"))
        return "Microsoft doesn't know the tenant " + config.Tenant +
               " (AADSTS90002). Under step 1 of the setup page, enter the directory (tenant) ID from the app "
               "registration's Overview page in the Entra admin center, or the organization's domain such as "
               "contoso.onmicrosoft.com.";
    if (!own) return "";
    if (hasErrorCode(d, "AADSTS50011"))
        return "Microsoft didn't accept the redirect URI of Ferrovane's app registration (AADSTS50011). In the Entra "
               "admin center, open App registrations, the registration, then Authentication, add " +
               redirectPlatform + ", save, and sign in again.";
    if (hasErrorCode(d, "AADSTS700016"))
        return "Microsoft found no app registration with the application (client) ID " + config.AppID +
               " in the tenant " + tenantSegment(config) +
               " (AADSTS700016). Check both IDs under step 1 of the setup page against the registration's Overview "
               "page in the Entra admin center.";
    if (hasErrorCode(d, "AADSTS7000218"))
        return "Ferrovane's app registration doesn't allow public client flows (AADSTS7000218). In the Entra admin "
               "center, open App registrations, the registration, then Authentication, set \"Allow public client "
               "flows\" to Yes, save, and sign in again.";
    if (hasErrorCode(d, "AADSTS50194"))
        return "Ferrovane's app registration belongs to one organization, so Microsoft needs its directory (tenant) "
               "ID (AADSTS50194). Enter the directory (tenant) ID from the registration's Overview page under step 1 "
               "of the setup page, then sign in again.";
    if (error == "unauthorized_client")
        return "Microsoft didn't accept Ferrovane's sign-in settings (" + aadstsCode(d, error) +
               "). Check the app registration: both IDs under step 1 of the setup page, \"Allow public client "
               "flows\" set to Yes, and " + redirectPlatform + ".";
    return "";
}

// The refusal of Ferrovane's sign-in settings when the app is the build's: the support contact
// when the build names one, else the way to the organization's own app registration.
std::string settingsRefused(const std::string& code) {
    std::string text = "Microsoft didn't accept Ferrovane's sign-in settings (" + code + ").";
    if (*build::supportEmail != '\0') return text + " Please email " + build::supportEmail + ".";
    return text + " Use your organization's own app registration instead: enter its application (client) ID and "
                  "directory (tenant) ID under step 1 of the setup page.";
}

}  // namespace

bool hasErrorCode(const std::string& description, const std::string& code) {
    for (size_t at = description.find(code); at != std::string::npos; at = description.find(code, at + 1)) {
        size_t end = at + code.size();
        if (end == description.size() || !std::isdigit(static_cast<unsigned char>(description[end]))) return true;
    }
    return false;
}

std::string aadstsCode(const std::string& description, const std::string& fallback) {
    size_t at = description.find("AADSTS");
    if (at == std::string::npos) return fallback;
    size_t end = at + 6;
    while (end < description.size() && std::isdigit(static_cast<unsigned char>(description[end]))) ++end;
    return description.substr(at, end - at);
}

std::string explainAuthError(const std::string& error, const std::string& description) {
    const std::string& d = description;
    const store::Config config = store::getConfig();
    // The two longer codes start with "AADSTS53003", so they are tested first.
    if (has(d, "AADSTS530035"))
        return "Microsoft blocked this sign-in because your organization has Microsoft's security defaults turned "
               "on. Security defaults always block the code sign-in (\"sign in from another device\"), so use the "
               "Sign in with Microsoft button on this PC. If that is what you used, a Microsoft 365 admin can see the "
               "reason in the Entra admin center under Sign-in logs.";
    if (has(d, "AADSTS530036"))
        return "This sign-in was made with a code, and your organization's policies no longer accept it. Sign in "
               "again with the Sign in with Microsoft button.";
    if (has(d, "AADSTS53003"))
        return "A Conditional Access policy in your organization blocked this sign-in. A Microsoft 365 admin can see "
               "which policy in the Entra admin center (Sign-in logs, Conditional Access tab) and allow Ferrovane.";
    if (has(d, "AADSTS65001") || has(d, "AADSTS90094") || has(d, "AADSTS90008") || error == "consent_required")
        return "Your organization needs a Microsoft 365 admin to approve Ferrovane first. Send this link to an admin: " +
               adminConsentURL(config) +
               " . After they approve (Microsoft may then show a page that doesn't load; that's fine), click Sign in "
               "with Microsoft again.";
    if (has(d, "AADSTS65004") || (error == "access_denied" && (d.empty() || has(toLower(d), "cancel"))))
        return "The sign-in or permission request was cancelled. Click Sign in with Microsoft again and choose "
               "Accept. If Microsoft says it needs admin approval, send a Microsoft 365 admin this link: " +
               adminConsentURL(config);
    if (has(d, "AADSTS50105"))
        return "Your organization only lets assigned people use Ferrovane. A Microsoft 365 admin needs to assign this "
               "mailbox to Ferrovane (Entra admin center, Enterprise apps, Ferrovane, Users and groups).";
    if (std::string fix = registrationProblem(config, error, d); !fix.empty()) return fix;
    if (has(d, "AADSTS50011") || has(d, "AADSTS700016") || error == "unauthorized_client")
        return settingsRefused(aadstsCode(d, error));
    if (error == "invalid_grant" && d.empty()) return "The sign-in code was not accepted. Click Sign in with Microsoft again.";
    std::string line = firstLine(d);
    if (!line.empty()) return "Microsoft sign-in failed: " + line;
    // The error word comes from a reply or a redirect: only its first line, like the description's.
    return "Microsoft sign-in failed: " + firstLine(error);
}

}  // namespace ferrovane::graph
