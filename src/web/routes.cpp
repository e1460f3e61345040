// The route table of the setup server, its two guards and its four kinds of reply.
#include <httplib.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "graph/certificate.h"
#include "graph/device_login.h"
#include "graph/send_as.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "health/alert_settings.h"
#include "relay/failed_folder.h"
#include "relay/sender.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"
#include "web/actions.h"
#include "web/browser_login.h"
#include "web/copier_port.h"
#include "web/page.h"
#include "web/server.h"
#include "web/status.h"

namespace ferrovane::web {

namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&, const std::string& body)>;

void jsonReply(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(text + "\n", "application/json");
}

// The keys of a small JSON body, matched without regard to letter case. Whatever cannot be
// read (no body, not JSON, not an object, a value of another type) leaves the zero value.
class Body {
public:
    explicit Body(const std::string& text) {
        auto doc = json::parse(text);
        if (doc && doc->is_object()) doc_ = std::move(*doc);
    }
    int integer(const char* key) const {
        const json::Table* v = find(key);
        if (!v || !v->is_number_integer()) return 0;
        if (v->is_number_unsigned()) {
            auto n = v->get<uint64_t>();
            return n > 100000 ? 0 : static_cast<int>(n);
        }
        auto n = v->get<int64_t>();
        return n < -100000 || n > 100000 ? 0 : static_cast<int>(n);
    }
    bool flag(const char* key) const {
        const json::Table* v = find(key);
        return v && v->is_boolean() && v->get<bool>();
    }
    std::string text(const char* key) const {
        const json::Table* v = find(key);
        return v && v->is_string() ? v->get<std::string>() : "";
    }

private:
    // The last key that matches, as a decoder that assigns every match in turn would leave it.
    const json::Table* find(const char* key) const {
        const json::Table* found = nullptr;
        if (!doc_.is_object()) return nullptr;
        for (auto it = doc_.begin(); it != doc_.end(); ++it) {
            if (toLower(it.key()) == key) found = &it.value();
        }
        return found;
    }
    json::Table doc_;
};

Result<ActionValue> statusValue() { return ActionValue::of(status()); }

Result<ActionValue> testMessageAction() {
    store::Config config = store::getConfig();
    if (config.Account.empty()) return fail("sign in first");
    if (Error err = relay::enqueue(relay::testMessage(config.Account), {config.Account})) return fail(err);
    // Sent as the scans are, to the signed-in mailbox: the person sees it in their own inbox.
    if (graph::sendsAsAnother(config)) {
        store::logf("Queued a test message to %s, sent as %s", config.Account.c_str(), config.SendAs.c_str());
    } else {
        store::logf("Queued a test message to %s", config.Account.c_str());
    }
    kick();
    return statusValue();
}

Result<ActionValue> portAction(int port) {
    if (port != 25 && port != 587 && port != 2525) return fail("choose port 25, 587 or 2525");
    if (Error err = restartCopierPort(port)) return fail(err);
    store::updateConfig([port](store::Config& c) { c.Port = port; });
    store::logf("Now listening on port %d", port);
    return statusValue();
}

Result<ActionValue> alertsAction(const std::string& email, const std::string& webhook) {
    auto cleanEmail = health::cleanAlertEmail(email);
    if (!cleanEmail) return fail(cleanEmail.error());
    auto cleanHook = health::cleanWebhook(webhook);
    if (!cleanHook) return fail(cleanHook.error());
    store::updateConfig([&](store::Config& c) {
        c.AlertEmail = *cleanEmail;
        c.Webhook = *cleanHook;
    });
    store::logf("Alert settings saved");
    return statusValue();
}

Result<ActionValue> retryAction() {
    auto [moved, err] = relay::retryFailed();
    if (err) return fail(err);
    if (moved == 0) return fail("there are no failed scans to try again");
    store::updateConfig([](store::Config& c) {
        c.LastFailure.clear();
        c.LastFailureAt = Time();
        c.SizeError.clear();
    });
    return statusValue();
}

Result<ActionValue> deviceLoginAction() {
    auto login = graph::startLogin();
    if (!login) return fail(login.error());
    return ActionValue::of(graph::loginRecord(*login));
}

Result<ActionValue> signOutAction() {
    graph::signOut();
    store::logf("Signed out");
    return statusValue();
}

// The public certificate to upload to the app registration, as a DER download. Its private
// key is served by no route.
void serveCertificate(httplib::Response& res) {
    std::string der = graph::certificateDER(graph::certificateToUpload(store::getConfig()));
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (der.empty()) {
        res.status = 404;
        res.set_content("Ferrovane has no certificate yet. Make one under step 1 of the setup page.\n",
                        "text/plain; charset=utf-8");
        return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"Ferrovane.cer\"");
    res.set_content(der, "application/pkix-cert");
}

// Wraps an action in the POST guard: only a POST with "X-Ferrovane: 1" runs it.
Handler post(Action action) {
    return [action = std::move(action)](const httplib::Request& req, httplib::Response& res, const std::string& body) {
        if (!postAllowed(req)) return refuse(res);
        auto value = action(req, body);
        if (!value) {
            json::Table err;
            err["error"] = value.error().text();
            return jsonReply(res, 400, json::write(err));
        }
        if (value->kind == ActionValue::Kind::record) return reply(res, value->record);
        reply(res, value->table);
    };
}

struct Route {
    const char* path;
    bool readsBody;
    Handler handler;
};

const std::vector<Route>& routes() {
    using Req = const httplib::Request&;
    using Body_ = const std::string&;
    static const std::vector<Route>* table = new std::vector<Route>{
        {"/api/status", false, [](Req, httplib::Response& res, Body_) { reply(res, status()); }},
        {"/api/login", false, post([](Req, Body_) { return browserLoginAction(); })},
        {"/auth/callback", false, [](Req req, httplib::Response& res, Body_) { authCallback(req, res); }},
        {"/api/login/device", false, post([](Req, Body_) { return deviceLoginAction(); })},
        {"/api/signout", false, post([](Req, Body_) { return signOutAction(); })},
        {"/api/test", false, post([](Req, Body_) { return testMessageAction(); })},
        {"/api/port", true, post([](Req, Body_ body) { return portAction(Body(body).integer("port")); })},
        {"/api/large", true, post([](Req, Body_ body) { return setAllowLarge(Body(body).flag("on")); })},
        {"/api/tls", true, post([](Req, Body_ body) { return setAcceptTLS(Body(body).flag("on")); })},
        {"/api/sendas", true, post([](Req, Body_ body) { return setSendAs(Body(body).text("address")); })},
        {"/api/app", true,
         post([](Req, Body_ body) {
             Body b(body);
             return setApp(b.text("app_id"), b.text("tenant"));
         })},
        {"/api/mode", true,
         post([](Req, Body_ body) {
             Body b(body);
             return setMode(b.text("mode"), b.text("mailbox"));
         })},
        {"/api/certificate", false, post([](Req, Body_) { return newCertificateAction(); })},
        {"/api/certificate.cer", false, [](Req, httplib::Response& res, Body_) { serveCertificate(res); }},
        {"/api/alerts", true,
         post([](Req, Body_ body) {
             Body b(body);
             return alertsAction(b.text("email"), b.text("webhook"));
         })},
        {"/api/alerts/test", false, post([](Req, Body_) { return testAlertAction(); })},
        {"/api/failed/retry", false, post([](Req, Body_) { return retryAction(); })},
        {"/log", false,
         [](Req, httplib::Response& res, Body_) {
             res.set_header("Cache-Control", "no-store");
             res.set_header("X-Content-Type-Options", "nosniff");
             res.set_content(store::logTail(524288), "text/plain; charset=utf-8");
         }},
    };
    return *table;
}

const Route* routeOf(const std::string& path) {
    for (const auto& route : routes()) {
        if (path == route.path) return &route;
    }
    return nullptr;
}

}  // namespace

void reply(httplib::Response& res, const json::Table& value) { jsonReply(res, 200, json::write(value)); }
void reply(httplib::Response& res, const json::Record& value) { jsonReply(res, 200, json::write(value)); }

void refuse(httplib::Response& res) {
    res.status = 403;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("forbidden\n", "text/plain; charset=utf-8");
}

void notFound(httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

bool hostAllowed(const httplib::Request& req) {
    static const std::string allowed[] = {format("localhost:%d", uiPort), format("127.0.0.1:%d", uiPort)};
    const std::string host = req.get_header_value("Host");
    return host == allowed[0] || host == allowed[1];
}

bool postAllowed(const httplib::Request& req) {
    return req.method == "POST" && req.get_header_value("X-Ferrovane") == "1";
}

bool readsBody(const std::string& path) {
    const Route* route = routeOf(path);
    return route && route->readsBody;
}

void uiHandler(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    if (!hostAllowed(req)) return refuse(res);
    if (const Route* route = routeOf(req.path)) return route->handler(req, res, body);
    // Everything else falls to the page, which is only at "/".
    if (req.path != "/") return notFound(res);
    servePage(res);
}

}  // namespace ferrovane::web
