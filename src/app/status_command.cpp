#include "app/status_command.h"

#include "app/commands.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "graph/http.h"
#include "health/text.h"
#include "platform/console.h"

namespace ferrovane::app {

namespace {

// Reads one key the way a strict decoder does: a missing key or null leaves the zero
// value, a value of another type fails the whole document.
class Reader {
public:
    explicit Reader(const json::Table& doc) : doc_(doc) {}
    bool ok() const { return ok_; }

    const json::Table* get(const char* key) {
        auto it = doc_.find(key);
        if (it == doc_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void text(const char* key, std::string& out) {
        if (auto* v = get(key)) v->is_string() ? void(out = v->get<std::string>()) : void(ok_ = false);
    }
    void integer(const char* key, int64_t& out) {
        if (auto* v = get(key)) v->is_number_integer() ? void(out = v->get<int64_t>()) : void(ok_ = false);
    }
    void flag(const char* key, bool& out) {
        if (auto* v = get(key)) v->is_boolean() ? void(out = v->get<bool>()) : void(ok_ = false);
    }
    void time(const char* key, Time& out) {
        auto* v = get(key);
        if (!v) return;
        auto t = v->is_string() ? Time::parseRFC3339(v->get<std::string>()) : Result<Time>(fail("not a time"));
        t ? void(out = *t) : void(ok_ = false);
    }
    void texts(const char* key, std::vector<std::string>& out) {
        auto* v = get(key);
        if (!v) return;
        if (!v->is_array()) return void(ok_ = false);
        for (const auto& item : *v) {
            if (!item.is_string()) return void(ok_ = false);
            out.push_back(item.get<std::string>());
        }
    }

private:
    const json::Table& doc_;
    bool ok_ = true;
};

// The app registration in use, in one row.
std::string appText(const statusView& view) {
    if (view.AppSource == "build") return "built in";
    if (view.AppSource == "none") return "none yet: set up the app registration on the setup page";
    return view.AppID + ", tenant " + (view.Tenant.empty() ? "not set" : view.Tenant);
}

}  // namespace

std::optional<statusView> decodeStatusView(const std::string& body) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    statusView view;
    Reader r(*doc);
    if (auto* health = r.get("health")) {
        if (!health->is_object()) return std::nullopt;
        Reader h(*health);
        h.text("state", view.State);
        h.text("summary", view.Summary);
        if (auto* problems = h.get("problems")) {
            if (!problems->is_array()) return std::nullopt;
            for (const auto& item : *problems) {
                if (!item.is_object()) return std::nullopt;
                Reader p(item);
                statusProblem problem;
                p.text("kind", problem.Kind);
                p.text("level", problem.Level);
                p.text("text", problem.Text);
                if (!p.ok()) return std::nullopt;
                view.Problems.push_back(std::move(problem));
            }
        }
        if (!h.ok()) return std::nullopt;
    }
    r.text("computer", view.Computer);
    r.text("version", view.Version);
    r.text("account", view.Account);
    r.text("send_as", view.SendAs);
    r.integer("port", view.Port);
    r.flag("listening", view.Listening);
    r.flag("accept_tls", view.AcceptTLS);
    r.texts("addresses", view.Addresses);
    r.integer("queue", view.Queue);
    r.integer("failed", view.Failed);
    r.time("last_received", view.LastReceived);
    r.text("last_copier", view.LastCopier);
    r.time("last_sent", view.LastSent);
    r.text("alert_to", view.AlertTo);
    r.text("webhook", view.Webhook);
    r.text("app_id", view.AppID);
    r.text("tenant", view.Tenant);
    r.text("app_source", view.AppSource);
    r.text("mode", view.Mode);
    if (auto* certificate = r.get("certificate")) {
        if (!certificate->is_object()) return std::nullopt;
        Reader c(*certificate);
        c.time("not_after", view.CertificateEnds);
        if (!c.ok()) return std::nullopt;
    }
    if (auto* renewal = r.get("new_certificate")) {
        if (!renewal->is_object()) return std::nullopt;
        view.RenewalWaits = true;
    }
    if (!r.ok()) return std::nullopt;
    return view;
}

std::string formatStatus(const statusView& view) {
    std::string out = format("Ferrovane %s on %s: %s\n", view.Version.c_str(), view.Computer.c_str(),
                             view.Summary.c_str());
    for (const auto& problem : view.Problems) out += format("  ! %s\n", problem.Text.c_str());
    auto row = [&](const char* label, const std::string& value) {
        out += format("  %-22s%s\n", label, value.c_str());
    };

    std::string sendsAs = view.Account.empty() ? "not signed in" : view.Account;
    if (view.Mode != "certificate" && !view.Account.empty() && !view.SendAs.empty() &&
        toLower(view.SendAs) != toLower(view.Account)) {
        sendsAs = view.SendAs + " (signed in as " + view.Account + ")";
    }
    row("Sends as", sendsAs);
    if (view.Mode == "certificate") {
        std::string how = "this PC's certificate, unattended";
        if (!view.CertificateEnds.isZero()) how += ", ends " + health::day(view.CertificateEnds);
        if (view.RenewalWaits) how += "; a new one waits for Microsoft";
        row("Signs in with", how);
    }
    if (!view.AppSource.empty()) row("Microsoft app", appText(view));
    std::string port = std::to_string(view.Port);
    if (!view.Listening) port += " (not listening)";
    if (view.AcceptTLS) port += ", SSL/TLS accepted";
    row("Copier port", port);
    if (!view.Addresses.empty()) {
        std::string joined;
        for (const auto& a : view.Addresses) joined += (joined.empty() ? "" : ", ") + a;
        row("This PC's address", joined);
    }
    std::string received = "none yet";
    if (!view.LastReceived.isZero()) {
        received = health::when(view.LastReceived);
        if (!view.LastCopier.empty()) received += " from " + view.LastCopier;
    }
    row("Last scan received", received);
    row("Last scan sent", view.LastSent.isZero() ? "none yet" : health::when(view.LastSent));
    row("Waiting to send", std::to_string(view.Queue));
    row("Failed", std::to_string(view.Failed));
    std::string alerts = view.AlertTo.empty() ? "event log only" : view.AlertTo;
    if (!view.Webhook.empty()) alerts += ", webhook";
    row("Alerts", alerts);
    return out;
}

int exitCode(const std::string& state) {
    if (state == "ok") return 0;
    if (state == "warn") return 1;
    return 2;
}

int statusCommand(const std::vector<std::string>& args, std::FILE* out) {
    auto write = [out](const std::string& text) { platform::writeText(out, text); };
    bool asJSON = false;
    for (const auto& arg : normalizeArgs(args)) {
        if (arg == "-json" || arg == "--json") asJSON = true;
    }

    graph::HttpRequest request;
    request.url = statusURL();
    request.timeout = std::chrono::seconds(5);
    // Management agents often set http_proxy; the service answers on this PC's loopback.
    request.proxy = graph::Proxy::none;
    auto response = graph::httpClient(request);
    if (!response) {
        write("Ferrovane isn't running on this PC: its setup page didn't answer. Start the Ferrovane service, or "
              "reinstall.\n");
        return 3;
    }
    std::optional<statusView> view;
    if (response->status == 200) view = decodeStatusView(response->body);
    if (!view) {
        write(format("Ferrovane's setup page answered %s; it may be starting up. Try again in a minute.\n",
                     response->statusLine().c_str()));
        return 3;
    }
    write(asJSON ? response->body + "\n" : formatStatus(*view));
    return exitCode(view->State);
}

}  // namespace ferrovane::app
