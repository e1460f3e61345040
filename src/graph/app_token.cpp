#include "graph/app_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <mutex>
#include <set>

#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "graph/certificate.h"
#include "graph/endpoints.h"
#include "graph/explain.h"
#include "graph/send.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "store/log.h"

namespace ferrovane::graph {

namespace {

// The access token lives only here. appMu guards these and is never held across a network
// request; it is held across the settings edits of a fetch, so that a fetch overtaken by
// dropAppToken (a change of the way in or of the app) writes nothing back.
std::mutex appMu;
std::string cachedToken;
Time tokenExpiry;
std::set<std::string> grantedRoles;
uint64_t generation = 0;
// One fetch at a time: the sends that find the token expired together wait for one answer.
std::mutex fetchMu;

const std::string graphDefaultScope = "https://graph.microsoft.com/.default";
constexpr int64_t assertionLifetime = 600;  // seconds; Microsoft's page advises 5 to 10 minutes

// A random UUID (version 4) for the assertion's jti.
std::string randomUUID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return "";
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The application permissions an access token's roles claim names. Microsoft's tokens for
// Graph are JWTs today; one that can't be read grants nothing that Ferrovane can see.
std::set<std::string> rolesOf(const std::string& accessToken) {
    std::set<std::string> roles;
    size_t first = accessToken.find('.');
    size_t second = first == std::string::npos ? first : accessToken.find('.', first + 1);
    if (second == std::string::npos) return roles;
    auto claims = json::parse(decodeBase64url(accessToken.substr(first + 1, second - first - 1)));
    if (!claims || !claims->is_object()) return roles;
    auto it = claims->find("roles");
    if (it == claims->end() || !it->is_array()) return roles;
    for (const auto& role : *it) {
        if (role.is_string()) roles.insert(role.get<std::string>());
    }
    return roles;
}

// With Mail.ReadWrite consented, or with no Mail.Send in the token either: then the app's
// rights are Exchange Online role assignments (RBAC for Applications), which no token shows,
// and Graph's answer decides.
bool readWriteLikely(const std::set<std::string>& roles) {
    return roles.count("Mail.ReadWrite") > 0 || roles.count("Mail.Send") == 0;
}

std::string thumbprintOf(const std::string& certificate) {
    auto info = certificateInfo(certificate);
    return info ? info->sha1 : "unknown";
}

std::string endOf(const std::string& certificate) {
    auto info = certificateInfo(certificate);
    return info ? info->notAfter.utc().dateTime().substr(0, 10) : "an unknown date";
}

// One try at the token endpoint with one certificate.
struct Try {
    tokenResp reply;      // the tokens, when neither of the below is set
    std::string refusal;  // why it was refused, for people: a person must mend it
    Error failure;        // the network or the platform failed: the next request tries again
};

Try tryCertificate(const store::Config& config, const std::string& url, const std::string& certificate,
                   const std::string& key) {
    Try t;
    auto assertion = clientAssertion(appID(config), url, certificate, key, Time::now());
    if (!assertion) {
        t.refusal = assertion.error().text();
        return t;
    }
    auto reply = postForm(url, {{"grant_type", "client_credentials"},
                                {"client_id", appID(config)},
                                {"scope", graphDefaultScope},
                                {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                                {"client_assertion", *assertion}});
    OPENSSL_cleanse(assertion->data(), assertion->size());
    if (!reply) {
        t.failure = reply.error();
    } else if (reply->Error == "temporarily_unavailable" || reply->Error == "server_error") {
        t.failure = Error("Microsoft's sign-in service is busy: " + firstLine(reply->Description));
    } else if (!reply->Error.empty()) {
        t.refusal = explainCertificateError(reply->Error, reply->Description, config, certificate);
    } else {
        t.reply = *reply;
    }
    return t;
}

// The refusal of a fetch, unless the way in changed meanwhile.
void recordRefusal(const std::string& message, uint64_t started) {
    std::lock_guard lock(appMu);
    if (started != generation) return;
    Time now = Time::now();
    store::updateConfig([&](store::Config& c) {
        if (!certificateMode(c)) return;
        if (c.SignInError.empty()) c.SignInErrorAt = now;
        c.SignInError = message;
    });
}

// Keeps a successful reply, unless the way in changed meanwhile. `renewal` is the stored new
// certificate the reply was signed in with, "" for the current one.
void keep(const tokenResp& reply, const std::string& renewal, uint64_t started) {
    std::set<std::string> roles = rolesOf(reply.AccessToken);
    bool promoted = false;
    std::string previous;
    store::Config after;
    {
        std::lock_guard lock(appMu);
        if (started != generation) return;
        cachedToken = reply.AccessToken;
        tokenExpiry = Time::now().add(std::chrono::seconds(reply.ExpiresIn - 120));
        grantedRoles = roles;
        Time now = Time::now();
        store::updateConfig([&](store::Config& c) {
            if (!certificateMode(c)) return;
            c.LastRefresh = now;
            c.SignInError.clear();
            c.LargeGranted = readWriteLikely(roles);
            // Microsoft took the new certificate: the old one is no longer needed.
            if (!renewal.empty() && c.NewCertificate == renewal) {
                previous = c.Certificate;
                c.Certificate = c.NewCertificate;
                c.CertificateKey = c.NewCertificateKey;
                c.NewCertificate.clear();
                c.NewCertificateKey.clear();
                promoted = true;
            }
            after = c;
        });
    }
    if (promoted) {
        store::logf("Microsoft 365 accepted the new certificate (thumbprint %s, ends %s), so Ferrovane signs in with "
                    "it from now on. The previous one (thumbprint %s) can be removed from the app registration's "
                    "Certificates & secrets.",
                    thumbprintOf(after.Certificate).c_str(), endOf(after.Certificate).c_str(),
                    thumbprintOf(previous).c_str());
    }
}

Error signedOutWith(const std::string& explanation) {
    Error out = errSignedOut();
    return Error::wrapping(out.text() + ": " + explanation, out);
}

}  // namespace

void dropAppToken() {
    std::lock_guard lock(appMu);
    ++generation;
    if (!cachedToken.empty()) OPENSSL_cleanse(cachedToken.data(), cachedToken.size());
    cachedToken.clear();
    grantedRoles.clear();
}

bool appTokenGrants(const std::string& permission) {
    std::lock_guard lock(appMu);
    return grantedRoles.count(permission) > 0;
}

Result<std::string> appToken() {
    {
        std::lock_guard lock(appMu);
        if (!cachedToken.empty() && Time::now() < tokenExpiry) return cachedToken;
    }
    std::lock_guard fetching(fetchMu);
    uint64_t started;
    {
        std::lock_guard lock(appMu);
        if (!cachedToken.empty() && Time::now() < tokenExpiry) return cachedToken;
        started = generation;
    }
    store::Config config = store::getConfig();
    if (!certificateMode(config)) return fail(errSignedOut());
    auto refused = [&](const std::string& explanation) {
        recordRefusal(explanation, started);
        return fail(signedOutWith(explanation));
    };
    if (config.AppID.empty() || config.Tenant.empty()) {
        return refused("Sending unattended needs your organization's own app registration and its directory (tenant) "
                       "ID. Enter both under step 1 of the setup page.");
    }
    if (config.Certificate.empty()) {
        return refused("This PC has no certificate to sign in with. Make one under step 1 of the setup page and "
                       "upload it to the app registration.");
    }

    const std::string url = authBase(config) + "/token";
    const bool renewing = !config.NewCertificate.empty();
    Try t = renewing ? tryCertificate(config, url, config.NewCertificate, config.NewCertificateKey)
                     : tryCertificate(config, url, config.Certificate, config.CertificateKey);
    std::string renewal = renewing ? config.NewCertificate : "";
    if (renewing && !t.refusal.empty()) {
        // Not uploaded yet, most likely: the current certificate goes on signing in. When it
        // fails too, what to do is still to upload the new one.
        Try current = tryCertificate(config, url, config.Certificate, config.CertificateKey);
        if (current.refusal.empty()) {
            t = current;
            renewal.clear();
        }
    }
    if (t.failure) return fail(t.failure);
    if (!t.refusal.empty()) return refused(t.refusal);
    keep(t.reply, renewal, started);
    return t.reply.AccessToken;
}

Result<std::string> clientAssertion(const std::string& clientID, const std::string& audience,
                                    const std::string& certificate, const std::string& key, const Time& now) {
    std::string der = certificateDER(certificate);
    if (der.empty()) return fail("The stored certificate can't be read. Make a new one under step 1 of the setup page.");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);

    json::Record header = json::Record::object();
    header["alg"] = "PS256";
    header["typ"] = "JWT";
    header["x5t#S256"] = base64url(std::string_view(reinterpret_cast<const char*>(digest), len));
    json::Record claims = json::Record::object();
    claims["aud"] = audience;
    claims["exp"] = now.unixSeconds() + assertionLifetime;
    claims["iss"] = clientID;
    claims["jti"] = randomUUID();
    claims["nbf"] = now.unixSeconds();
    claims["sub"] = clientID;
    claims["iat"] = now.unixSeconds();
    std::string signedPart = base64url(json::write(header)) + "." + base64url(json::write(claims));
    auto signature = signPS256(key, signedPart);
    if (!signature) return fail(signature.error());
    return signedPart + "." + base64url(*signature);
}

std::string explainCertificateError(const std::string& error, const std::string& description,
                                    const store::Config& config, const std::string& certificate) {
    auto has = [&](const char* code) { return hasErrorCode(description, code); };
    const std::string app = appID(config), thumbprint = thumbprintOf(certificate);
    if ((has("AADSTS700027") && description.find("expired") != std::string::npos) || has("AADSTS1000502")) {
        return format("Microsoft 365 no longer accepts this PC's certificate (thumbprint %s): it ended on %s. Make a "
                      "new certificate under step 1 of the setup page and upload it to the app registration %s under "
                      "Certificates & secrets.",
                      thumbprint.c_str(), endOf(certificate).c_str(), app.c_str());
    }
    if (has("AADSTS700027")) {
        return format("Microsoft 365 doesn't know this PC's certificate (thumbprint %s): it hasn't been uploaded to the "
                      "app registration %s yet, or it was removed. Upload it there under Certificates & secrets (the "
                      "file is under step 1 of the setup page); Ferrovane then signs in by itself.",
                      thumbprint.c_str(), app.c_str());
    }
    if (has("AADSTS700025")) {
        return format("Microsoft 365 refuses a certificate from the app registration %s because it allows public "
                      "client flows (AADSTS700025). In the Entra admin center, open App registrations, the "
                      "registration, then Authentication, and set \"Allow public client flows\" to No; a registration "
                      "people sign in to with a code needs it on, so give unattended sending one of its own. Ferrovane "
                      "then signs in by itself.",
                      app.c_str());
    }
    if (has("AADSTS700024")) {
        return "Microsoft 365 refused the sign-in because this PC's clock is off: the signed request fell outside the "
               "time Microsoft allows. Set this PC's date, time and time zone right (or turn on automatic time); "
               "Ferrovane then signs in by itself.";
    }
    if (has("AADSTS90002")) {
        return format("Microsoft 365 doesn't know the tenant %s. Check the directory (tenant) ID under step 1 of the "
                      "setup page.",
                      config.Tenant.c_str());
    }
    if (has("AADSTS700016")) {
        return format("Microsoft 365 doesn't know the app registration %s in the tenant %s. Check both IDs under "
                      "step 1 of the setup page.",
                      app.c_str(), config.Tenant.c_str());
    }
    if (has("AADSTS7000112")) {
        return format("The app registration %s is disabled in your organization. An admin enables it again (Entra "
                      "admin center, Enterprise applications, its Properties, Enabled for users to sign in).",
                      app.c_str());
    }
    if (has("AADSTS7000229")) {
        return format("The app registration %s has no enterprise application in your organization yet. An admin "
                      "approves it once, which makes one: %s",
                      app.c_str(), adminConsentURL(config).c_str());
    }
    std::string reason = firstLine(description);
    if (reason.empty()) reason = error;
    return "Microsoft 365 refused the certificate sign-in: " + reason;
}

Error appTooBigError(size_t size, const store::Config& config) {
    return Error(format("scan is %.1f MB; Microsoft only allows ~3 MB with Mail.Send, and the app registration %s "
                        "hasn't been given Mail.ReadWrite for %s, which bigger scans need. An admin assigns it the "
                        "Exchange Online role \"Application Mail.ReadWrite\" scoped to that mailbox (the commands are "
                        "under step 1 of the setup page), or set the copier to split emails at 3 MB",
                        static_cast<double>(size) / 1000000.0, appID(config).c_str(), config.Mailbox.c_str()),
                 ErrorKind::tooBig, size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size));
}

Error appOnlyRefusal(const Error& err, const store::Config& config, size_t size) {
    const Error* g = err.find(ErrorKind::graph);
    if (g == nullptr) return err;
    const bool large = size > largeThreshold;
    const std::string app = appID(config), mailbox = config.Mailbox;
    if (g->code() == 403 && large) return appTooBigError(size, config);
    if (g->code() == 403 && appTokenGrants("Mail.Send")) {
        return Error(format("Microsoft 365 won't let the app registration %s send as %s although it has the Mail.Send "
                            "permission: an application access policy in Exchange Online leaves that mailbox out. An "
                            "admin adds the mailbox to it, or sets the mailbox under step 1 of the setup page to one the "
                            "app may send as.",
                            app.c_str(), mailbox.c_str()),
                     ErrorKind::sendDenied);
    }
    if (g->code() == 403) {
        return Error(format("Microsoft 365 won't let the app registration %s send as %s: nobody has given it that "
                            "right yet. An admin assigns it the Exchange Online role \"Application Mail.Send\" scoped "
                            "to that mailbox (the commands are under step 1 of the setup page), or grants admin consent "
                            "for its Mail.Send application permission, which lets it send as every mailbox.",
                            app.c_str(), mailbox.c_str()),
                     ErrorKind::sendDenied);
    }
    if (g->code() == 404 && !large) {
        return Error(format("Microsoft 365 has no mailbox %s. Check the mailbox under step 1 of the setup page.",
                            mailbox.c_str()),
                     ErrorKind::sendDenied);
    }
    return err;
}

}  // namespace ferrovane::graph
