// The setup server's guards, routes, replies and status document, and what hostile clients
// on the loopback interface can (not) do to it.
#include <cstring>
#include <optional>

#include "platform/platform.h"
#include "setup_server_fixture.h"

namespace ferrovane::testing {
namespace {

void expectRefusal(const HttpReply& r, const std::string& what) {
    EXPECT_EQ(r.status, 403) << what << "\n" << r.raw;
    EXPECT_EQ(r.body, "forbidden\n") << what;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
}

void expectJSON(const HttpReply& r, const std::string& what) {
    EXPECT_EQ(r.status, 200) << what << "\n" << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
    ASSERT_FALSE(r.body.empty()) << what;
    EXPECT_EQ(r.body.back(), '\n') << what;
    EXPECT_FALSE(r.json().is_discarded()) << what << ": " << r.body;
}

void expectActionError(const HttpReply& r, const std::string& text, const std::string& what) {
    EXPECT_EQ(r.status, 400) << what << "\n" << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
    EXPECT_EQ(r.body, nlohmann::json({{"error", text}}).dump() + "\n") << what;
}

TEST_F(SetupServerTest, GuardsRoutesAndRepliesOfAFreshSignedOutService) {
    start();

    // The Host guard: exactly the two loopback names with the port.
    struct HostCase {
        std::string host;
        int status;
    };
    for (const auto& c : std::vector<HostCase>{{"localhost:2526", 200},
                                                {"127.0.0.1:2526", 200},
                                                {"[::1]:2526", 403},
                                                {"localhost", 403},
                                                {"127.0.0.1", 403},
                                                {"LOCALHOST:2526", 403},
                                                {"Localhost:2526", 403},
                                                {"evil.example:2526", 403},
                                                {"localhost:2526.evil.example", 403},
                                                {"", 403}}) {
        HttpReply r = request({"GET", "/api/status", {"Host: " + c.host}});
        if (c.status == 403) {
            expectRefusal(r, "Host " + c.host);
        } else {
            expectJSON(r, "Host " + c.host);
        }
    }
    // Also on the IPv6 loopback where the system has one, with the same guard.
    if (readFile("/proc/net/if_inet6").find("00000000000000000000000000000001") != std::string::npos) {
        expectJSON(request({"GET", "/api/status", {"Host: localhost:2526"}, std::nullopt, "http://[::1]:2526"}),
                   "over [::1]");
        expectRefusal(request({"GET", "/api/status", {"Host: [::1]:2526"}, std::nullopt, "http://[::1]:2526"}),
                      "Host [::1]:2526 over [::1]");
    }

    // The POST guard: 403 (not 400) for anything but a POST with "X-Ferrovane: 1".
    struct GuardCase {
        std::string method;
        std::vector<std::string> headers;
    };
    for (const auto& path : {"/api/port", "/api/test", "/api/alerts", "/api/login", "/api/failed/retry"}) {
        for (const auto& c : std::vector<GuardCase>{{"GET", {"X-Ferrovane: 1"}},
                                                     {"POST", {}},
                                                     {"POST", {"X-Ferrovane: 2"}},
                                                          {"PUT", {"X-Ferrovane: 1"}},
                                                     {"OPTIONS", {"X-Ferrovane: 1", "Origin: http://evil.example",
                                                                  "Access-Control-Request-Method: POST"}}}) {
            HttpReply r = request({c.method, path, c.headers, std::string("{\"port\":587}")});
            expectRefusal(r, c.method + " " + path);
            EXPECT_FALSE(r.hasHeaderStarting("Access-Control-")) << r.raw;
        }
    }
    EXPECT_EQ(config().value("port", 25), 25);

    // Routes that answer any method without the custom header.
    for (const auto& method : {"GET", "POST", "PUT", "DELETE"}) {
        expectJSON(request({method, "/api/status", {"Origin: http://evil.example"}}), std::string(method) + " status");
        HttpReply logReply = request({method, "/log"});
        EXPECT_EQ(logReply.status, 200) << method;
        EXPECT_EQ(logReply.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(logReply.header("Cache-Control"), "no-store");
        EXPECT_EQ(logReply.header("X-Content-Type-Options"), "nosniff");
        EXPECT_NE(logReply.body.find("Ferrovane 0.2.1 started"), std::string::npos) << logReply.body;
        EXPECT_FALSE(logReply.hasHeaderStarting("Access-Control-"));
    }
    EXPECT_EQ(request({"HEAD", "/api/status"}).status, 200);

    // The page, only at "/".
    HttpReply page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Content-Security-Policy"),
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
    EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos);
    EXPECT_NE(page.body.find("<title>Ferrovane setup</title>"), std::string::npos) << page.body;
    for (const auto& path : {"/index.html", "/api/status/", "/api", "/log/", "/api/port/x", "//"}) {
        HttpReply r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "404 page not found\n") << path;
    }

    // The 400 texts.
    expectActionError(action("/api/port", "{\"port\":26}"), "choose port 25, 587 or 2525", "port 26");
    expectActionError(action("/api/port"), "choose port 25, 587 or 2525", "port without a body");
    expectActionError(action("/api/test"), "sign in first", "test message while signed out");
    expectActionError(action("/api/failed/retry"), "there are no failed scans to try again", "retry, none failed");

    // The status document of a fresh service.
    HttpReply st = get("/api/status");
    auto doc = st.json();
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, statusKeys);
    EXPECT_TRUE(doc["addresses"].is_null());  // only loopback in this namespace
    EXPECT_TRUE(doc["last_received"].is_null());
    EXPECT_TRUE(doc["last_sent"].is_null());
    EXPECT_EQ(doc["last_copier"], "");
    EXPECT_TRUE(doc["login"].is_null());
    EXPECT_TRUE(doc["size_error"].is_null());
    EXPECT_EQ(doc["account"], "");
    EXPECT_EQ(doc["alert_to"], "");
    EXPECT_EQ(doc["computer"], platform::hostname());
    EXPECT_EQ(doc["version"], "0.2.1");
    EXPECT_EQ(doc["ready"], true);
    EXPECT_EQ(doc["app_source"], "build");
    EXPECT_EQ(doc["app_id"], "00000000-0000-0000-0000-00000000test");
    EXPECT_EQ(doc["tenant"], "");
    EXPECT_EQ(doc["mode"], "delegated");
    EXPECT_EQ(doc["mailbox"], "");
    EXPECT_TRUE(doc["certificate"].is_null());
    EXPECT_TRUE(doc["new_certificate"].is_null());
    EXPECT_EQ(doc["scope_commands"], "");
    EXPECT_EQ(doc["listening"], true);
    EXPECT_EQ(doc["listen_err"], "");
    EXPECT_EQ(doc["port"], 25);
    EXPECT_EQ(doc["queue"], 0);
    EXPECT_EQ(doc["failed"], 0);
    EXPECT_EQ(doc["failed_dir"], (data() / "failed").string());
    EXPECT_EQ(doc["health"]["state"], "setup");
    ASSERT_TRUE(doc["health"]["problems"].is_array());
    std::vector<std::string> healthKeys;
    for (auto it = doc["health"].begin(); it != doc["health"].end(); ++it) healthKeys.push_back(it.key());
    EXPECT_EQ(healthKeys, (std::vector<std::string>{"state", "summary", "problems"}));
    ASSERT_TRUE(doc["events"].is_array());
    ASSERT_FALSE(doc["events"].empty());
    EXPECT_EQ(doc["events"][0].begin().key(), "at");

    // A missing log file reads as the log's own text for that, with status 200.
    fs::remove(data() / "log.txt");
    HttpReply empty = get("/log");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "The log is empty.\r\n");
}

// Bodies of 10 MB, bodies that are not JSON, a header that trickles in and a huge Host
// header: none of them crashes the service or changes a setting.
TEST_F(SetupServerTest, HostileRequestsNeitherCrashTheServiceNorChangeASetting) {
    start();
    std::string before = readFile(data() / "config.json");

    // A body declared at 10 MB is refused before it is read.
    Finished declared = python(R"PY(
import socket
s = socket.create_connection(("127.0.0.1", 2526))
s.sendall(b"POST /api/port HTTP/1.1\r\nHost: localhost:2526\r\nX-Ferrovane: 1\r\nContent-Length: 10485760\r\n\r\n")
s.settimeout(20)
print(s.recv(100).split(b"\r\n")[0].decode())
)PY");
    EXPECT_EQ(declared.out, "HTTP/1.1 413 Payload Too Large\n") << declared.out << declared.err;

    // The same in chunks: read up to the limit, then refused.
    Finished chunked = python(R"PY(
import socket
s = socket.create_connection(("127.0.0.1", 2526))
s.sendall(b"POST /api/alerts HTTP/1.1\r\nHost: localhost:2526\r\nX-Ferrovane: 1\r\nTransfer-Encoding: chunked\r\n\r\n")
chunk = b"x" * 40000
s.sendall((b"%x\r\n" % len(chunk) + chunk + b"\r\n") * 2)
s.settimeout(20)
print(s.recv(100).split(b"\r\n")[0].decode())
)PY");
    EXPECT_EQ(chunked.out, "HTTP/1.1 413 Payload Too Large\n") << chunked.out << chunked.err;

    // curl sending a real 10 MB body, declared and chunked.
    TempDir tmp;
    writeFile(tmp.path() / "big.json", "{\"port\":587,\"pad\":\"" + std::string(10 << 20, 'a') + "\"}");
    for (const auto& mode : std::vector<std::string>{"", "Transfer-Encoding: chunked"}) {
        std::vector<std::string> argv = {curlPath, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                         "-H", "X-Ferrovane: 1", "--data-binary", "@" + (tmp.path() / "big.json").string()};
        if (!mode.empty()) argv.insert(argv.end(), {"-H", mode});
        argv.push_back("http://localhost:2526/api/port");
        Finished big = runProgram(argv, {}, "", 60s);
        // The reply may be cut off by the server closing while curl still sends, so curl may
        // report nothing or only the "100 Continue" that came before the 413: all refusals.
        EXPECT_TRUE(big.out == "413" || big.out == "000" || big.out == "100") << mode << ": " << big.out << big.err;
    }

    // Bodies that are not what the action expects leave the value at zero.
    std::string nested(20000, '[');
    nested += std::string(20000, ']');
    for (const auto& body : std::vector<std::string>{"not json", "{\"port\":", "[587]", "{\"port\":\"587\"}",
                                                      "{\"port\":587.5}", "{\"port\":99999999999999999999}", "null",
                                                      nested, "{\"port\":" + nested + "}", std::string("\0\xff", 2)}) {
        HttpReply r = action("/api/port", body);
        EXPECT_EQ(r.status, 400) << body.substr(0, 40) << "\n" << r.raw.substr(0, 300);
        EXPECT_EQ(r.json().value("error", ""), "choose port 25, 587 or 2525");
    }

    // A header sent one byte a second is cut at its deadline, long before it is complete.
    Finished trickle = python(R"PY(
import socket, time
req = b"GET /api/status HTTP/1.1\r\nHost: localhost:2526\r\nX-Padding: " + b"a" * 30 + b"\r\n\r\n"
s = socket.create_connection(("127.0.0.1", 2526))
s.settimeout(1.0)
sent = 0
try:
    for b in req:
        s.send(bytes([b]))
        sent += 1
        try:
            if s.recv(100) == b"":
                break
        except socket.timeout:
            pass
except (BrokenPipeError, ConnectionResetError):
    pass
print("sent %d of %d" % (sent, len(req)))
)PY");
    int sent = 0, total = 0;
    ASSERT_EQ(std::sscanf(trickle.out.c_str(), "sent %d of %d", &sent, &total), 2) << trickle.out << trickle.err;
    EXPECT_LT(sent, total) << "the trickled header was read to its end";

    // A Host header of 100 KB is refused, and so is a header stream without end.
    Finished hugeHost = python(R"PY(
import socket
s = socket.create_connection(("127.0.0.1", 2526))
try:
    s.sendall(b"GET /api/status HTTP/1.1\r\nHost: " + b"a" * 100000 + b"\r\n\r\n")
    s.settimeout(20)
    print(s.recv(100).split(b"\r\n")[0].decode())
except (BrokenPipeError, ConnectionResetError):
    print("closed")
s = socket.create_connection(("127.0.0.1", 2526))
try:
    s.sendall(b"GET /api/status HTTP/1.1\r\nHost: localhost:2526\r\n")
    for i in range(200):
        s.sendall(b"X-H%d: " % i + b"b" * 4000 + b"\r\n")
    s.settimeout(20)
    print(s.recv(100).split(b"\r\n")[0].decode() or "closed")
except (BrokenPipeError, ConnectionResetError):
    print("closed")
)PY");
    EXPECT_EQ(hugeHost.err, "");
    EXPECT_EQ(hugeHost.out.find("200"), std::string::npos) << hugeHost.out;

    ASSERT_TRUE(service->running());
    expectJSON(get("/api/status"), "after the hostile requests");
    EXPECT_EQ(readFile(data() / "config.json"), before);
}

// Five hundred clients at once ask for the status while copiers send scans.
TEST_F(SetupServerTest, FiveHundredConcurrentStatusRequestsWhileScansArrive) {
    signIn();
    start();
    Finished load = python(R"PY(
import threading, urllib.request, smtplib
ok = [0]
lock = threading.Lock()
def ask():
    try:
        with urllib.request.urlopen("http://127.0.0.1:2526/api/status", timeout=60) as r:
            if r.status == 200 and r.read().endswith(b"}\n"):
                with lock:
                    ok[0] += 1
    except Exception as e:
        print("failed:", e)
def scan(i):
    with smtplib.SMTP("127.0.0.1", 25, timeout=60) as s:
        s.sendmail("copier@office.example", ["someone@contoso.example"], "Subject: scan %d\r\n\r\nbody\r\n" % i)
threads = [threading.Thread(target=ask) for _ in range(500)] + [threading.Thread(target=scan, args=(i,)) for i in range(5)]
for t in threads: t.start()
for t in threads: t.join()
print("ok", ok[0])
)PY", 300s);
    EXPECT_EQ(load.out.substr(load.out.rfind("ok ")), "ok 500\n") << load.out << load.err;
    ASSERT_TRUE(eventually([&] { return ms->sentMime().size() >= 5; }, 60s)) << log();
    EXPECT_EQ(logCount("Received a scan"), 5u);
}

// `addresses` lists the private IPv4 addresses of the interfaces that are up.
TEST_F(SetupServerTest, AddressesListOnlyPrivateIPv4OfInterfacesThatAreUp) {
    // A dummy interface where the kernel has them, else an empty bridge: either is an
    // interface that is not loopback and is up once set up.
    Finished made = runProgram({"/usr/sbin/ip", "link", "add", "office0", "type", "dummy"});
    if (made.exitCode != 0) made = runProgram({"/usr/sbin/ip", "link", "add", "office0", "type", "bridge"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const auto& cidr : {"192.168.1.20/24", "169.254.3.4/16", "172.32.0.1/16", "172.31.255.1/16"}) {
        ASSERT_EQ(runProgram({"/usr/sbin/ip", "addr", "add", cidr, "dev", "office0"}).exitCode, 0) << cidr;
    }
    ASSERT_EQ(runProgram({"/usr/sbin/ip", "link", "set", "office0", "up"}).exitCode, 0);
    start();
    EXPECT_EQ(get("/api/status").json()["addresses"], nlohmann::json({"192.168.1.20", "172.31.255.1"}));

    // Down again: only loopback is left, and the list is null rather than empty.
    ASSERT_EQ(runProgram({"/usr/sbin/ip", "link", "set", "office0", "down"}).exitCode, 0);
    EXPECT_TRUE(get("/api/status").json()["addresses"].is_null());
}

}  // namespace
}  // namespace ferrovane::testing
