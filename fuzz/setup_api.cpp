// The setup server's handler (uiHandler): a request as a browser, or a page of another
// site, sends it, behind the Host guard and the POST guard, with the body the actions read.
// The input is the request as on the wire: "METHOD PATH", header lines, an empty line, the
// body. The actions that reach Microsoft, send alerts or queue mail are left out: they
// take no body, and their own targets cover the replies they read.
//
// Beyond not crashing it checks that a request the guards refuse gets 403 and changes no
// setting; that every JSON reply is JSON (an error reply a non-empty "error" text); that the
// copier port is only ever 25, 587 or 2525; and that saved alert settings are ones the
// alert cleaners accept unchanged.
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "app/runloop.h"
#include "common/json.h"
#include "graph/http.h"
#include "graph/send_as.h"
#include "health/alert_settings.h"
#include "store/config.h"
#include "support.h"
#include "web/server.h"

using namespace ferrovane;

namespace {

// A copier server that listens nowhere and serves until closed.
class IdleServer : public relay::CopierServer {
public:
    void serve() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_; });
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

const std::set<std::string> leftOut = {"/api/login", "/api/login/device", "/api/test", "/api/alerts/test",
                                       "/api/failed/retry", "/auth/callback"};

struct Parsed {
    httplib::Request req;
    std::string body;
};

std::optional<Parsed> parseRequest(const std::string& input) {
    Parsed p;
    size_t end = input.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string first = input.substr(0, end);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    size_t space = first.find(' ');
    if (space == std::string::npos) return std::nullopt;
    p.req.method = first.substr(0, space);
    p.req.path = first.substr(space + 1);
    size_t pos = end + 1;
    while (pos < input.size()) {
        size_t lf = input.find('\n', pos);
        if (lf == std::string::npos) lf = input.size();
        std::string line = input.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        p.req.headers.emplace(line.substr(0, colon), value);
    }
    if (pos < input.size()) p.body = input.substr(pos, web::maxBodySize);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchDataDir();
    store::loadConfig();
    app::setListenSMTPForTest([](int) -> Result<std::unique_ptr<relay::CopierServer>> {
        return std::unique_ptr<relay::CopierServer>(std::make_unique<IdleServer>());
    });
    // Nothing here may reach the network.
    graph::setHttpClientForTest([](const graph::HttpRequest&) -> Result<graph::HttpResponse> {
        return fail("no network in the fuzz target");
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = parseRequest(std::string(reinterpret_cast<const char*>(data), size));
    if (!parsed || leftOut.count(parsed->req.path) != 0) return 0;
    // Signed in or not, as the input's length says, so both paths of "Allow scans over 3 MB" run.
    store::updateConfig([&](store::Config& c) {
        c.Account = size % 2 == 0 ? "scans@example.com" : "";
        c.LargeGranted = size % 4 == 0;
    });
    std::string before = store::encodeConfig(store::getConfig());

    httplib::Response res;
    web::uiHandler(parsed->req, res, parsed->body);
    store::Config after = store::getConfig();

    static const std::set<std::string> actions = {"/api/signout", "/api/port", "/api/large", "/api/tls",
                                                  "/api/alerts", "/api/sendas"};
    bool guarded = actions.count(parsed->req.path) != 0;
    if (!web::hostAllowed(parsed->req) || (guarded && !web::postAllowed(parsed->req))) {
        fuzz::check(res.status == 403, "a refused request not answered 403", std::to_string(res.status));
        fuzz::check(store::encodeConfig(after) == before, "a refused request changed the settings");
    }
    if (res.get_header_value("Content-Type") == "application/json") {
        auto doc = json::parse(res.body);
        fuzz::check(doc.has_value(), "a JSON reply that is not JSON", res.body);
        if (res.status != 200) {
            fuzz::check(res.status == 400 && doc->is_object() && !json::readText(*doc, "error").empty(),
                        "an error reply without its error text", res.body);
        }
    }
    fuzz::check(after.Port == 25 || after.Port == 587 || after.Port == 2525, "a copier port outside 25, 587, 2525",
                std::to_string(after.Port));
    auto email = health::cleanAlertEmail(after.AlertEmail);
    fuzz::check(email && *email == after.AlertEmail, "a saved alert address the cleaner would not keep",
                after.AlertEmail);
    auto hook = health::cleanWebhook(after.Webhook);
    fuzz::check(hook && *hook == after.Webhook, "a saved webhook the cleaner would not keep", after.Webhook);
    auto sendAs = graph::cleanSendAs(after.SendAs);
    fuzz::check(sendAs && *sendAs == after.SendAs, "a saved address to send as the cleaner would not keep",
                after.SendAs);
    return 0;
}
