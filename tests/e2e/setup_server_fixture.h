#pragma once
// The setup server from outside: the test build of the binary in console mode, the fake
// Microsoft on 127.0.0.1:18443, and curl and python as the browser and the scripts.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <strings.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/endpoints.h"
#include "graph/tokens.h"
#include "store/config.h"
#include "support/planted_sign_in.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/process.h"

namespace ferrovane::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string curlPath = "/usr/bin/curl";
inline const std::string pythonPath = "/usr/bin/python3";
inline const std::string mailbox = "scanner@contoso.example";

// The keys of the status document, in the order it has them (Linux and Windows alike).
inline const std::vector<std::string> statusKeys = {
    "accept_tls",      "account",        "addresses",     "alert_email",   "alert_to",       "allow_large",
    "app_id",          "app_source",     "certificate",   "computer",      "events",         "failed",
    "failed_dir",      "health",         "large_granted", "last_copier",   "last_received",  "last_sent",
    "listen_err",      "listening",      "login",         "mailbox",       "mode",           "new_certificate",
    "port",            "queue",          "ready",         "scope_commands", "send_as",       "send_as_granted",
    "sign_in_error",   "size_error",     "tenant",        "version",       "webhook"};

// One HTTP reply as curl saw it.
struct HttpReply {
    // Stays 0 when curl gave no complete header block, for example when the connection was
    // refused.
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;  // curl's whole output, for failure messages

    std::string header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
        }
        return "";
    }
    bool hasHeaderStarting(const std::string& prefix) const {
        for (const auto& [k, v] : headers) {
            if (strncasecmp(k.c_str(), prefix.c_str(), prefix.size()) == 0) return true;
        }
        return false;
    }
    // Text that isn't JSON gives a discarded value instead of an exception. The ordered type keeps
    // the keys as the service sent them, which the test-alert case compares.
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
};

struct HttpCall {
    HttpCall(std::string method, std::string path, std::vector<std::string> headers = {},
             std::optional<std::string> body = std::nullopt, std::string base = "http://127.0.0.1:2526")
        : method(std::move(method)), path(std::move(path)), headers(std::move(headers)), body(std::move(body)),
          base(std::move(base)) {}
    std::string method;
    std::string path;
    std::vector<std::string> headers;  // "Name: value"; "Host: x" replaces curl's own
    std::optional<std::string> body;   // sent as is when set
    std::string base;
};

inline HttpReply request(const HttpCall& call) {
    // -i puts the headers ahead of the body in curl's output. The bare "Expect:" stops curl from
    // asking for a 100 Continue, whose header block would come first and be parsed as the reply.
    std::vector<std::string> argv = {curlPath, "-s", "-i", "--max-time", "30", "-H", "Expect:"};
    if (call.method == "HEAD") {
        // With -X HEAD instead, curl would wait for a body that never comes.
        argv.push_back("-I");
    } else {
        argv.insert(argv.end(), {"-X", call.method});
    }
    for (const auto& h : call.headers) argv.insert(argv.end(), {"-H", h});
    if (call.body) argv.insert(argv.end(), {"--data-binary", *call.body});
    // Without -g curl would expand brackets and braces in the path as patterns.
    argv.push_back("-g");
    argv.push_back(call.base + call.path);
    Finished done = runProgram(argv, {}, "", 60s);
    HttpReply reply;
    reply.raw = done.out + done.err;
    std::string out = done.out;
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    std::string head = out.substr(0, end);
    reply.body = out.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends before 12, hence the length check.
    if (statusLine.size() >= 12) reply.status = std::atoi(statusLine.c_str() + 9);
    size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
        size_t next = head.find("\r\n", at);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(at, next - at);
        size_t colon = line.find(':');
        // Splitting at the first colon keeps later ones in the value: "X: a:b" gives "a:b".
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            reply.headers.emplace_back(line.substr(0, colon), value);
        }
        at = next + 2;
    }
    return reply;
}

inline HttpReply get(const std::string& path) { return request({"GET", path}); }

// A POST action the way the page sends it.
inline HttpReply action(const std::string& path, const std::optional<std::string>& body = std::nullopt) {
    HttpCall call{"POST", path, {"X-Ferrovane: 1", "Content-Type: application/json"}, body};
    return request(call);
}

class SetupServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ms = std::make_unique<FakeMicrosoft>(18443);
        graph::setEndpointsForTest(ms->base(), ms->base());
        graph::setAppIDForTest("00000000-0000-0000-0000-00000000test");
        store::loadConfig();
    }

    void TearDown() override {
        // A test that starts the service must leave it running or reset the pointer itself; one
        // that never called start() has nothing to check.
        if (service) {
            EXPECT_TRUE(service->running()) << "the service ended; log:\n" << log() << service->err();
        }
    }

    // A signed-in mailbox, saved the way a sign-in saves it (the refresh token protected with
    // this data folder's key, so the child reads it back). Mail.Send only.
    void signIn() { ASSERT_FALSE(plantSignIn(mailbox)); }

    // `env` adds to the service's environment (FERROVANE_TEST_BUILD_APP_ID, for one).
    void start(std::map<std::string, std::string> env = {}) {
        env["NOTIFY_SOCKET"] = "<unset>";
        env["ProgramData"] = folder.root().string();
        service = std::make_unique<Child>(std::vector<std::string>{FERROVANE_FAKEMS_BINARY, "console"}, env);
        ASSERT_TRUE(eventually([&] { return get("/api/status").status == 200; }, 60s)) << log() << service->err();
    }

    Finished status(const std::vector<std::string>& args = {}, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = {FERROVANE_FAKEMS_BINARY, "status"};
        argv.insert(argv.end(), args.begin(), args.end());
        env["ProgramData"] = folder.root().string();
        return runProgram(argv, env, "", 60s);
    }

    fs::path data() const { return folder.data(); }
    std::string log() const { return readFile(data() / "log.txt"); }
    size_t logCount(const std::string& text) const { return countOf(log(), text); }
    nlohmann::json config() const {
        auto doc = nlohmann::json::parse(readFile(data() / "config.json"), nullptr, false);
        return doc.is_object() ? doc : nlohmann::json::object();
    }
    size_t filesIn(const std::string& sub, const std::string& ext) const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / sub, ec)) n += e.path().extension() == ext;
        return n;
    }
    // The browser at the fake's authorize page: where it is sent back to.
    std::string visitAuthorize(const std::string& url) {
        HttpReply r = request({"GET", url.substr(ms->base().size()), {}, std::nullopt, ms->base()});
        EXPECT_EQ(r.status, 302) << r.raw;
        return r.header("Location");
    }
    // The browser back at the callback, with the Host it would send.
    HttpReply callback(const std::string& location, const std::string& method = "GET") {
        std::string prefix = "http://localhost:2526";
        EXPECT_EQ(location.rfind(prefix + "/auth/callback", 0), 0u) << location;
        return request({method, location.substr(prefix.size()), {"Host: localhost:2526"}});
    }
    // A python script run with the interpreter the tests name.
    Finished python(const std::string& script, std::chrono::milliseconds timeout = 120s) {
        return runProgram({pythonPath, "-c", script}, {}, "", timeout);
    }

    // Members are destroyed in reverse order: the child's handle first, then the fake, and the
    // data folder last, so both outlast the service handle.
    DataFolder folder;
    std::unique_ptr<FakeMicrosoft> ms;
    std::unique_ptr<Child> service;
};

}  // namespace ferrovane::testing
