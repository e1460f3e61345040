#include "web/actions.h"

#include "common/process.h"
#include "graph/app_registration.h"
#include "graph/device_login.h"
#include "graph/send_as.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "health/alert.h"
#include "store/config.h"
#include "store/log.h"
#include "web/browser_login.h"
#include "web/copier_port.h"
#include "web/status.h"

namespace ferrovane::web {

Result<ActionValue> browserLoginAction() {
    auto url = startBrowserLogin();
    if (!url) return fail(url.error());
    json::Table out;
    out["auth_url"] = *url;
    return ActionValue::of(out);
}

Result<ActionValue> setAllowLarge(bool on) {
    if (!on) {
        store::updateConfig([](store::Config& c) { c.AllowLarge = false; });
        // The next delivery gets a new access token, without the permission it no longer uses.
        graph::dropToken();
        store::logf("Turned off 'Allow scans over 3 MB'");
        return ActionValue::of(status());
    }
    store::updateConfig([](store::Config& c) { c.AllowLarge = true; });
    store::Config config = store::getConfig();
    // Unattended, an admin grants Mail.ReadWrite to the app; nobody signs in for it.
    if (!config.LargeGranted && !config.Account.empty() && !graph::certificateMode(config)) {
        // The mailbox must sign in again so Microsoft can grant Mail.ReadWrite.
        auto signIn = browserLoginAction();
        if (signIn) {
            store::logf("Turned on 'Allow scans over 3 MB'; sign in again to give Ferrovane the extra Microsoft "
                        "permission");
        }
        return signIn;
    }
    store::logf("Turned on 'Allow scans over 3 MB'");
    return ActionValue::of(status());
}

Result<ActionValue> setAcceptTLS(bool on) {
    store::updateConfig([on](store::Config& c) { c.AcceptTLS = on; });
    store::Config config = store::getConfig();
    if (Error err = restartCopierPort(config.Port)) return fail(err);
    store::logf(on ? "Turned on 'Accept SSL/TLS from copiers'" : "Turned off 'Accept SSL/TLS from copiers'");
    return ActionValue::of(status());
}

Result<ActionValue> setSendAs(const std::string& address) {
    auto clean = graph::cleanSendAs(address);
    if (!clean) return fail(clean.error());
    bool changed = false;
    store::updateConfig([&](store::Config& c) {
        changed = c.SendAs != *clean;
        graph::useSendAs(c, *clean);
    });
    if (!changed) return ActionValue::of(status());
    // The waiting scans try the new address at once.
    kick();
    if (clean->empty()) {
        // The next delivery gets a new access token, without the permission it no longer uses.
        graph::dropToken();
        store::logf("Scans go out as the signed-in mailbox again");
        return ActionValue::of(status());
    }
    store::Config config = store::getConfig();
    if (!config.Account.empty() && graph::sendAsAllowed(config)) {
        // The mailbox must sign in again so Microsoft can grant Mail.Send.Shared.
        auto signIn = browserLoginAction();
        if (signIn) {
            store::logf("Scans now go out as %s; sign in again to give Ferrovane the extra Microsoft permission",
                        clean->c_str());
        }
        return signIn;
    }
    store::logf("Scans now go out as %s", clean->c_str());
    return ActionValue::of(status());
}

Result<ActionValue> setApp(const std::string& appID, const std::string& tenant) {
    auto app = graph::cleanAppID(appID);
    if (!app) return fail(app.error());
    auto cleanTenant = graph::cleanTenant(tenant);
    if (!cleanTenant) return fail(cleanTenant.error());
    if (graph::changeApp(*app, *cleanTenant)) graph::endWaitingLogin(graph::appChangedDuringSignIn);
    return ActionValue::of(status());
}

Result<ActionValue> setMode(const std::string& mode, const std::string& mailbox) {
    if (mode == "delegated") {
        graph::useDelegated();
    } else if (mode == "certificate") {
        if (Error err = graph::useCertificate(mailbox)) return fail(err);
    } else {
        return fail("choose the mode \"delegated\" (sign in as a mailbox) or \"certificate\" (send unattended)");
    }
    return ActionValue::of(status());
}

Result<ActionValue> newCertificateAction() {
    if (Error err = graph::makeNewCertificate()) return fail(err);
    return ActionValue::of(status());
}

Result<ActionValue> testAlertAction() { return ActionValue::of(health::alertResultRecord(health::testAlert())); }

}  // namespace ferrovane::web
