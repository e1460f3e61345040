#include "graph/explain.h"

#include <cctype>

#include "build_config.h"
#include "common/text.h"
#include "graph/endpoints.h"

namespace ferrovane::graph {

namespace {

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string firstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

}  // namespace

std::string aadstsCode(const std::string& description, const std::string& fallback) {
    size_t at = description.find("AADSTS");
    if (at == std::string::npos) return fallback;
    size_t end = at + 6;
    while (end < description.size() && std::isdigit(static_cast<unsigned char>(description[end]))) ++end;
    return description.substr(at, end - at);
}

std::string explainAuthError(const std::string& error, const std::string& description) {
    const std::string& d = description;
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
               adminConsentURL() +
               " . After they approve (Microsoft may then show a page that doesn't load; that's fine), click Sign in "
               "with Microsoft again.";
    if (has(d, "AADSTS65004") || (error == "access_denied" && (d.empty() || has(toLower(d), "cancel"))))
        return "The sign-in or permission request was cancelled. Click Sign in with Microsoft again and choose "
               "Accept. If Microsoft says it needs admin approval, send a Microsoft 365 admin this link: " +
               adminConsentURL();
    if (has(d, "AADSTS50105"))
        return "Your organization only lets assigned people use Ferrovane. A Microsoft 365 admin needs to assign this "
               "mailbox to Ferrovane (Entra admin center, Enterprise apps, Ferrovane, Users and groups).";
    if (has(d, "AADSTS50011") || has(d, "AADSTS700016") || error == "unauthorized_client")
        return "Microsoft didn't accept Ferrovane's sign-in settings (" + aadstsCode(d, error) + "). Please email " +
               build::supportEmail + ".";
    if (error == "invalid_grant" && d.empty()) return "The sign-in code was not accepted. Click Sign in with Microsoft again.";
    std::string line = firstLine(d);
    if (!line.empty()) return "Microsoft sign-in failed: " + line;
    // The error word comes from a reply or a redirect: only its first line, like the description's.
    return "Microsoft sign-in failed: " + firstLine(error);
}

}  // namespace ferrovane::graph
