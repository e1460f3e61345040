#include "graph/sign_in_mode.h"

#include <cctype>

#include "common/process.h"
#include "common/text.h"
#include "graph/app_token.h"
#include "graph/certificate.h"
#include "graph/endpoints.h"
#include "graph/tokens.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "store/log.h"

namespace ferrovane::graph {

namespace {

const char* const needsOwnApp =
    "Sending unattended with a certificate needs your organization's own app registration: enter its application "
    "(client) ID and directory (tenant) ID under step 1 of the setup page first.";

// "thumbprint X, ends YYYY-MM-DD" of a stored certificate, for the log.
std::string described(const std::string& certificate) {
    auto info = certificateInfo(certificate);
    if (!info) return "a certificate Ferrovane can't read";
    return format("thumbprint %s, ends %s", info->sha1.c_str(), info->notAfter.utc().dateTime().substr(0, 10).c_str());
}

// A text inside single quotes of PowerShell (and of an OPATH filter): quotes doubled.
std::string singleQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

bool certificateMode(const store::Config& config) { return config.Mode == certificateModeName; }

Result<SignInApp> personSignInApp(const store::Config& config) {
    SignInApp app = signInApp(config);
    if (app.clientID.empty()) return fail(noAppIDError);
    if (certificateMode(config)) return fail(sendsUnattended);
    return app;
}

std::string modeName(const store::Config& config) { return certificateMode(config) ? "certificate" : "delegated"; }

Result<std::string> cleanMailbox(const std::string& text) {
    std::string mailbox = toLower(trimSpace(text));
    size_t at = mailbox.find('@');
    bool plain = at != std::string::npos && at > 0;
    for (size_t i = 0; plain && i < at; ++i) {
        unsigned char c = static_cast<unsigned char>(mailbox[i]);
        plain = std::isalnum(c) || std::string_view("._%+'-").find(static_cast<char>(c)) != std::string_view::npos;
    }
    if (plain && RE2::FullMatch(mailbox, emailPattern())) return mailbox;
    return fail("The mailbox is the address the scans are sent from, such as scans@contoso.com (letters, digits and "
                ". _ % + ' - before the @).");
}

Error useCertificate(const std::string& text) {
    auto mailbox = cleanMailbox(text);
    if (!mailbox) return mailbox.error();
    store::Config before = store::getConfig();
    if (before.AppID.empty() || before.Tenant.empty()) return Error(needsOwnApp);
    if (before.Certificate.empty()) {
        if (Error e = makeNewCertificate()) return e;
    }
    if (certificateMode(before) && before.Mailbox == *mailbox) return Error();
    std::string signedOut = certificateMode(before) ? "" : before.Account;
    replaceSignIn([&](store::Config& c) {
        c.Mode = certificateModeName;
        c.Mailbox = *mailbox;
        c.Account = *mailbox;
    });
    store::Config after = store::getConfig();
    store::logf("Ferrovane now sends the scans as %s unattended, signing in to Microsoft 365 as the app registration %s "
                "with this PC's certificate (%s)%s. Until an admin has uploaded that certificate to the app "
                "registration and allowed it to send as this mailbox, scans wait in the queue.",
                mailbox->c_str(), appID(after).c_str(), described(after.Certificate).c_str(),
                signedOut.empty() ? "" : (", so it signed " + signedOut + " out").c_str());
    // The monitor's next pass tries the certificate: the page shows within moments whether
    // Microsoft takes it.
    kickMonitor();
    return Error();
}

void useDelegated() {
    store::Config before = store::getConfig();
    if (!certificateMode(before)) return;
    replaceSignIn([](store::Config& c) {
        c.Mode.clear();
        c.Mailbox.clear();
        c.Account.clear();
    });
    store::logf("Ferrovane no longer sends the scans as %s with this PC's certificate. Sign in with the scanner mailbox "
                "on the setup page at http://localhost:%d; scans wait in the queue until then. The certificate stays "
                "on this PC.",
                before.Mailbox.c_str(), uiPort);
}

Error makeNewCertificate() {
    auto made = makeAppCertificate(platform::hostname());
    if (!made) return Error::wrap("couldn't make a certificate: ", made.error());
    bool renewal = false;
    store::Config after;
    store::updateConfig([&](store::Config& c) {
        renewal = !c.Certificate.empty();
        (renewal ? c.NewCertificate : c.Certificate) = made->certificate;
        (renewal ? c.NewCertificateKey : c.CertificateKey) = made->key;
        after = c;
    });
    if (renewal) {
        store::logf("Made a new certificate for Microsoft 365 (%s). Upload it to the app registration under "
                    "Certificates & secrets; until Microsoft accepts it, Ferrovane keeps signing in with the current "
                    "one (%s).",
                    described(after.NewCertificate).c_str(), described(after.Certificate).c_str());
    } else {
        store::logf("Made a certificate for Microsoft 365 (%s). Upload it to the app registration under Certificates "
                    "& secrets.",
                    described(after.Certificate).c_str());
    }
    if (Error e = writeCertificateFile()) {
        store::logf("Couldn't write the certificate to %s: %s. Download it from the setup page instead.",
                    certificateFile().c_str(), e.text().c_str());
    }
    return Error();
}

std::string certificateFile() { return platform::joinPath(store::dataDir(), "Ferrovane.cer"); }

std::string certificateToUpload(const store::Config& config) {
    return config.NewCertificate.empty() ? config.Certificate : config.NewCertificate;
}

Error writeCertificateFile() {
    std::string der = certificateDER(certificateToUpload(store::getConfig()));
    if (der.empty()) return Error();
    // Public: anyone who may read the data folder may read it.
    return platform::writeFile(certificateFile(), der, platform::ViaTemp::yes);
}

std::string scopeCommands(const store::Config& config) {
    if (!certificateMode(config)) return "";
    const std::string app = appID(config), mailbox = config.Mailbox;
    const std::string scope = "\"Ferrovane " + mailbox + "\"";
    std::string text = "Connect-MgGraph -Scopes Application.Read.All\n"
                       "$sp = Get-MgServicePrincipal -Filter \"appId eq '" + app + "'\"\n"
                       "Connect-ExchangeOnline\n"
                       "New-ServicePrincipal -AppId " + app + " -ObjectId $sp.Id -DisplayName \"Ferrovane\"\n"
                       "New-ManagementScope -Name " + scope + " -RecipientRestrictionFilter \"PrimarySmtpAddress -eq " +
                       singleQuoted(mailbox) + "\"\n"
                       "New-ManagementRoleAssignment -App " + app + " -Role \"Application Mail.Send\" -CustomResourceScope " +
                       scope + "\n";
    if (config.AllowLarge) {
        text += "New-ManagementRoleAssignment -App " + app +
                " -Role \"Application Mail.ReadWrite\" -CustomResourceScope " + scope + "\n";
    }
    text += "Test-ServicePrincipalAuthorization -Identity " + app + " -Resource " + singleQuoted(mailbox) + "\n";
    return text;
}

}  // namespace ferrovane::graph
