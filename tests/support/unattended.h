#pragma once
// Unattended sending set up as an admin sets it up: the organization's app registration known to
// the fake Microsoft, this PC's certificate made and uploaded to it, the app allowed to send as
// the mailbox, and the settings in certificate mode for that mailbox.

#include <string>

#include "common/error.h"
#include "graph/certificate.h"
#include "graph/sign_in_mode.h"
#include "store/config.h"
#include "support/fake_microsoft.h"

namespace ferrovane::testing {

inline const std::string unattendedAppID = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
inline const std::string unattendedTenantID = "7f3e9a10-2b4c-4d5e-8f60-718293a4b5c6";
inline const std::string unattendedDomain = "contoso.onmicrosoft.com";
inline const std::string unattendedMailbox = "scans@contoso.onmicrosoft.com";

// The app registration for unattended sending (public client flows off, as a certificate
// needs), allowed (RBAC for Applications) to send as the mailbox and, with `large`, to make
// drafts there; no consented application permission.
inline MsApp unattendedApp(bool large = false) {
    MsApp app{unattendedAppID, unattendedTenantID, {unattendedDomain}};
    app.publicClient = false;
    app.mailboxRoles[unattendedMailbox] = {"Mail.Send"};
    if (large) app.mailboxRoles[unattendedMailbox].insert("Mail.ReadWrite");
    return app;
}

// Registers `app` with the fake and puts the settings in certificate mode; with `upload` the
// certificate made goes to the app registration too.
inline Error setUpUnattended(FakeMicrosoft& ms, const MsApp& app = unattendedApp(), bool upload = true) {
    ms.registerApp(app);
    store::updateConfig([&](store::Config& c) {
        c.AppID = app.clientID;
        c.Tenant = unattendedDomain;
    });
    if (Error e = graph::useCertificate(unattendedMailbox)) return e;
    if (upload) ms.addCertificate(app.clientID, graph::certificateDER(store::getConfig().Certificate));
    return Error();
}

}  // namespace ferrovane::testing
