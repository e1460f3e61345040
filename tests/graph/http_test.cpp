// The HTTP client every outgoing request uses: the time limit for the whole exchange, the
// reason phrase off the status line, redirects, bodies of any size, and error texts that
// never carry a URL's path or query.

#include "graph/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/socket.h"

#include "platform/proxy.h"
#include "support/environment.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/webhook_receiver.h"

namespace ferrovane::graph {
namespace {

using testing::FakeMicrosoft;
using testing::MsReply;
using testing::MsRoute;

// Answers one connection on 127.0.0.1 with a fixed reply, whatever the request.
// Waits a minute at most for the one client.
class OneShotServer {
public:
    // The port is bound while the members are built, so url() is valid as soon as the constructor
    // returns, even if the thread hasn't reached accept yet.
    explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
        EXPECT_TRUE(listener_.ok());
        thread_ = std::thread([this] {
            testing::Socket c = listener_.accept(std::chrono::minutes(1));
            c.receiveUntil("\r\n\r\n");
            c.sendAll(reply_);
        });
    }
    // The thread uses reply_ and listener_, so it must end before they go. With no client, this
    // join lasts until the accept gives up after its minute.
    ~OneShotServer() { thread_.join(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/x"; }

private:
    std::string reply_;
    testing::LoopbackListener listener_;
    std::thread thread_;
};

// A keep-alive HTTP server on 127.0.0.1 that counts the connections it is given. `answer`
// writes the reply to each request on the connection itself (at once, slowly, or never:
// it may wait until `stopping` says the test is over).
class KeepAliveServer {
public:
    using Answer = std::function<void(testing::Socket& connection, const std::atomic<bool>& stopping)>;
    // `bodyPause`: a pause after every 64 KiB of a request's body, for a slow line.
    explicit KeepAliveServer(Answer answer, std::chrono::milliseconds bodyPause = {})
        : answer_(std::move(answer)), bodyPause_(bodyPause) {
        EXPECT_TRUE(listener_.ok());
        acceptor_ = std::thread([this] {
            while (!stopping_) {
                testing::Socket c = listener_.accept(std::chrono::milliseconds(100));
                if (!c.ok()) continue;
                connections_++;
                std::lock_guard lock(mu_);
                served_.emplace_back([this, c = std::move(c)]() mutable { serve(c); });
            }
        });
    }
    ~KeepAliveServer() {
        stopping_ = true;
        acceptor_.join();
        for (auto& t : served_) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/x"; }
    int connections() const { return connections_; }

private:
    // Reads requests off one connection (a head, then as many body bytes as it announces)
    // until the client leaves or the test ends.
    void serve(testing::Socket& c) {
        std::string pending;
        while (!stopping_) {
            size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                std::string more = c.receive(1, std::chrono::milliseconds(100));
                if (more.empty() && !c.ok()) return;
                pending += more;
                if (more.empty() && pending.empty() && clientLeft(c)) return;
                continue;
            }
            std::string head = toLower(pending.substr(0, end));
            size_t length = 0;
            if (size_t at = head.find("content-length:"); at != std::string::npos) {
                length = std::stoul(head.substr(at + 15));
            }
            pending.erase(0, end + 4);
            while (pending.size() < length && !stopping_) {
                pending += c.receive(std::min<size_t>(length - pending.size(), 65536), std::chrono::milliseconds(100));
                if (bodyPause_.count() > 0) std::this_thread::sleep_for(bodyPause_);
            }
            pending.erase(0, std::min(length, pending.size()));
            answer_(c, stopping_);
        }
    }
    static bool clientLeft(testing::Socket& c) {
        auto ready = platform::waitFor(c.get(), platform::Ready::toRead, nullptr, std::chrono::steady_clock::now());
        if (!ready || *ready != platform::Wait::ready) return false;
        char b;
        auto n = platform::receive(c.get(), &b, 0);
        return !n || (*n && **n == 0);
    }

    Answer answer_;
    std::chrono::milliseconds bodyPause_;
    testing::LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<std::thread> served_;  // guarded by mu_
    std::thread acceptor_;
};

const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Requests one after another reuse the connection; requests side by side each have their
// own (a connection is never shared by two threads), and those are reused in turn.
TEST(HttpClient, EachRequestHasAConnectionOfItsOwnAndReusesIt) {
    // A request is answered once this many have come in all: side by side, none is answered
    // before the others have arrived, so each needs a connection of its own.
    std::atomic<int> arrived{0};
    std::atomic<int> answerOnceArrived{0};
    KeepAliveServer server([&](testing::Socket& c, const std::atomic<bool>& stopping) {
        arrived++;
        for (int i = 0; i < 3000 && arrived < answerOnceArrived && !stopping; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        c.sendAll(okReply);
    });
    HttpRequest request;
    request.url = server.url();
    for (int i = 0; i < 3; i++) {
        auto response = httpClient(request);
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->body, "ok");
    }
    EXPECT_EQ(server.connections(), 1) << "one after another: one connection";

    for (int round = 0; round < 2; round++) {
        answerOnceArrived = arrived + 4;
        std::vector<std::thread> clients;
        std::atomic<int> answered{0};
        for (int i = 0; i < 4; i++) {
            clients.emplace_back([&] {
                auto response = httpClient(request);
                if (response && response->body == "ok") answered++;
            });
        }
        for (auto& t : clients) t.join();
        EXPECT_EQ(answered, 4);
        EXPECT_EQ(server.connections(), 4) << "round " << round << ": four side by side, on four connections";
    }
}

// A request that carries a body takes as long as the line needs to send it while bytes
// move; one that stands still fails after the stall limit, as stalled once part of its body
// went; the reply to a body that went must come within the time limit. A request without a
// body keeps its limit for the whole exchange.
TEST(HttpClient, ABodyIsLimitedByProgressNotByTheWholeTime) {
    // Reads a body at about 6 MB a second: 24 MB take some four seconds.
    KeepAliveServer slowLine([](testing::Socket& c, const std::atomic<bool>&) { c.sendAll(okReply); },
                             std::chrono::milliseconds(10));
    HttpRequest request;
    request.method = "POST";
    request.url = slowLine.url();
    request.body = std::string(24 << 20, 'b');
    request.timeout = std::chrono::milliseconds(500);
    request.stallLimit = std::chrono::seconds(5);
    auto moving = httpClient(request);
    ASSERT_TRUE(moving.has_value()) << moving.error().text();
    EXPECT_EQ(moving->body, "ok");

    // The reply comes a byte at a time over about two seconds.
    KeepAliveServer trickling([](testing::Socket& c, const std::atomic<bool>& stopping) {
        c.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n");
        for (int i = 0; i < 40 && !stopping; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!c.sendAll("x")) return;
        }
    });
    request.url = trickling.url();
    request.body = "a small body";
    auto trickled = httpClient(request);
    ASSERT_FALSE(trickled.has_value());
    EXPECT_EQ(trickled.error().kind(), ErrorKind::timeout) << trickled.error().text();
    request.method = "GET";
    request.body.clear();
    auto bodiless = httpClient(request);
    ASSERT_FALSE(bodiless.has_value());
    EXPECT_EQ(bodiless.error().kind(), ErrorKind::timeout) << bodiless.error().text();

    // Takes the body and never answers.
    KeepAliveServer silent([](testing::Socket&, const std::atomic<bool>& stopping) {
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    request.method = "POST";
    request.url = silent.url();
    request.body = std::string(200000, 'b');
    request.timeout = std::chrono::seconds(30);
    request.stallLimit = std::chrono::seconds(1);
    auto stalled = httpClient(request);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().kind(), ErrorKind::stalled) << stalled.error().text();
    EXPECT_NE(stalled.error().text().find("stopped moving for 1 seconds, with"), std::string::npos)
        << stalled.error().text();
}

TEST(HttpClient, KeepsTheReasonPhraseAsReceived) {
    struct Case {
        const char* statusLine;
        int status;
        const char* reason;
        const char* line;
    };
    // A phrase on the wire is kept word for word, even an unusual one. A bare 502 gets the
    // standard phrase filled in. 599 has no standard phrase, so reason stays empty and
    // statusLine() is "599" without a trailing space.
    const Case cases[] = {
        {"HTTP/1.1 502 Gateway Gone Fishing", 502, "Gateway Gone Fishing", "502 Gateway Gone Fishing"},
        {"HTTP/1.1 502", 502, "Bad Gateway", "502 Bad Gateway"},
        {"HTTP/1.0 200 OK", 200, "OK", "200 OK"},
        {"HTTP/1.1 599 ", 599, "", "599"},
    };
    for (const auto& c : cases) {
        OneShotServer server(std::string(c.statusLine) + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        HttpRequest request;
        request.url = server.url();
        auto response = httpClient(request);
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->reason, c.reason);
        EXPECT_EQ(response->statusLine(), c.line);
        EXPECT_EQ(response->body, "hello");
    }
}

TEST(HttpClient, TheTimeLimitCoversTheWholeExchange) {
    FakeMicrosoft ms;
    MsReply slow = MsReply::json(200, {{"mail", "late@contoso.example"}});
    // The connection succeeds at once and only the reply is late, so a limit on connecting alone
    // would miss it: the call would return 200 after 30 s, not a timeout after 300 ms.
    slow.delay = std::chrono::seconds(30);
    ms.reply(MsRoute::me, slow);
    HttpRequest request;
    request.url = ms.base() + "/v1.0/me";
    request.timeout = std::chrono::milliseconds(300);
    auto response = httpClient(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::timeout);
    EXPECT_NE(response.error().text().find("127.0.0.1"), std::string::npos) << response.error().text();
}

// Once the stop signal handed to cancelRequestsOn closes, a request in flight ends at once
// (long before its time limit) and later ones are not made.
TEST(HttpClient, AStopCutsARequestShort) {
    FakeMicrosoft ms;
    MsReply slow = MsReply::json(200, {{"mail", "late@contoso.example"}});
    // Far beyond the ten seconds allowed below, so the reply can't be what ends the request within
    // them.
    slow.delay = std::chrono::minutes(5);
    ms.reply(MsRoute::me, slow);
    StopSignal stop;
    cancelRequestsOn(stop);
    HttpRequest request;
    request.url = ms.base() + "/v1.0/me";
    // done is polled while the client thread runs, so it is atomic; response is read only after
    // join, so it needs no lock.
    std::atomic<bool> done = false;
    Result<HttpResponse> response = fail("not run");
    std::thread client([&] {
        response = httpClient(request);
        done = true;
    });
    // The request must have reached the fake before the stop closes, or this would test a request
    // that never started.
    ASSERT_TRUE(ms.waitFor(MsRoute::me, 1));
    stop.close();
    EXPECT_TRUE(testing::eventually([&] { return done.load(); }, std::chrono::seconds(10)));
    client.join();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(response.error().text(), "the request to " + ms.base().substr(7) +
                                           " was cut short because Ferrovane is stopping");

    auto later = httpClient(request);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind(), ErrorKind::cancelled);
    // Still the one from before the stop: the later call failed without reaching the fake.
    EXPECT_EQ(ms.count(MsRoute::me), 1u);
}

TEST(HttpClient, FollowsRedirects) {
    FakeMicrosoft ms;
    // Answers both hops: /moved sends the client to a relative Location, and the body then tells
    // which path it reached.
    ms.handle(MsRoute::other, [&](const testing::MsRequest& r) {
        if (r.path == "/moved") {
            MsReply redirect = MsReply::text(302, "", "");
            redirect.headers.emplace_back("Location", "/here");
            return redirect;
        }
        return MsReply::text(200, "landed at " + r.path);
    });
    HttpRequest request;
    request.url = ms.base() + "/moved";
    auto response = httpClient(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "landed at /here");
    EXPECT_EQ(response->header("content-type"), "text/plain");
}

TEST(HttpClient, SendsMethodHeadersAndLargeBodiesAsGiven) {
    FakeMicrosoft ms;
    ms.handle(MsRoute::other, [](const testing::MsRequest& r) {
        return MsReply::text(200, std::to_string(r.body.size()) + " " + std::string(r.body.size(), 'r'));
    });
    // 4194321 bytes: the odd 17 leaves a partial last block for power-of-two buffers, so a lost
    // tail would show.
    std::string big(4 * 1024 * 1024 + 17, 'x');
    for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
        ms.clearRequests();
        HttpRequest request;
        request.method = method;
        request.url = ms.base() + "/echo?a=1&b=2";
        request.headers = {{"X-Test", "yes"}};
        request.body = method == "DELETE" ? "" : big;
        auto response = httpClient(request);
        ASSERT_TRUE(response.has_value()) << response.error().text();
        size_t sent = request.body.size();
        // The reply is the size, a space and that many r's: 7 + 1 + 4194321 for the big body, and
        // 1 + 1 + 0 for the empty DELETE.
        EXPECT_EQ(response->body.size(), std::to_string(sent).size() + 1 + sent);
        auto reqs = ms.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, method);
        EXPECT_EQ(reqs[0].target, "/echo?a=1&b=2");
        EXPECT_EQ(reqs[0].header("X-Test"), "yes");
        EXPECT_FALSE(reqs[0].hasHeader("Content-Type")) << method << ": no Content-Type unless asked";
        // With Expect: 100-continue a client holds a large body back until the server sends an
        // interim reply, which costs a wait where none comes.
        EXPECT_FALSE(reqs[0].hasHeader("Expect"));
        EXPECT_TRUE(reqs[0].body == request.body);
    }
}

TEST(HttpClient, AnEmptyPostStillSaysItsLength) {
    FakeMicrosoft ms;
    HttpRequest request;
    request.method = "POST";
    request.url = ms.base() + "/v1.0/me/messages/abc/send";
    request.headers = {{"Authorization", "Bearer x"}};
    auto response = httpClient(request);
    ASSERT_TRUE(response.has_value());
    auto reqs = ms.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Servers may answer 411 to a POST without a length, so zero has to be sent, not left out.
    EXPECT_EQ(reqs[0].header("Content-Length"), "0");
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
}

TEST(HttpClient, ErrorsNameTheHostButNeverThePathOrQuery) {
    HttpRequest request;
    // Nothing is expected to listen on port 1, so the connection is refused at once and the error
    // is not a timeout.
    request.url = "http://127.0.0.1:1/upload/secret-path?tempauth=abc123";
    auto response = httpClient(request);
    ASSERT_FALSE(response.has_value());
    const std::string& text = response.error().text();
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-path"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
    EXPECT_NE(response.error().kind(), ErrorKind::timeout);

    request.url = "not a url at all";
    EXPECT_FALSE(httpClient(request).has_value());
    request.url = "file:///etc/passwd";
    EXPECT_FALSE(httpClient(request).has_value()) << "only http and https";
}

// Requests to Microsoft go through the proxy the system names; the status command's request
// to this PC's loopback never does (a proxy elsewhere can't reach it).
TEST(HttpClient, TheSystemProxyCarriesRequestsUnlessToldNotTo) {
    testing::WebhookReceiver proxy;  // records each request, as a proxy sees it
    for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        testing::setEnv(variable, proxy.url(""));
        // proxy outlives the rounds and its list grows, so each round counts from here.
        size_t before = proxy.requests().size();

        HttpRequest request;
        // Names under .invalid never resolve, so a 200 can only have come through the proxy.
        request.url = "http://graph.example.invalid/v1.0/me";
        auto viaProxy = httpClient(request);
        ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().text();
        EXPECT_EQ(viaProxy->status, 200);
        ASSERT_EQ(proxy.requests().size(), before + 1);
        // A proxy receives the absolute URL in the request line, not just the path.
        EXPECT_EQ(proxy.requests().back().path, request.url);

        OneShotServer local("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere");
        request.url = local.url();
        // The variable is still set, so only this setting keeps the request off the proxy.
        request.proxy = Proxy::none;
        auto direct = httpClient(request);
        ASSERT_TRUE(direct.has_value()) << direct.error().text();
        EXPECT_EQ(direct->body, "here");
        EXPECT_EQ(proxy.requests().size(), before + 1);
        testing::unsetEnv(variable);
    }
}

// Windows names its proxy in settings of its own, whose bypass list has wildcards and
// <local>: a host the list names (a webhook on the local network) is reached direct.
TEST(HttpClient, TheSystemsBypassListIsReachedDirect) {
    testing::WebhookReceiver proxy;
    struct Case {
        std::vector<std::string> bypass;
        const char* host;  // of the target, which answers on 127.0.0.1
    };
    const Case direct[] = {{{"10.*", "127.*"}, "127.0.0.1"}, {{"<local>"}, "localhost"}};
    for (const auto& c : direct) {
        SCOPED_TRACE(c.host);
        platform::setSystemProxyForTest(platform::ProxySetting{proxy.url(""), c.bypass});
        OneShotServer local("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere");
        HttpRequest request;
        request.url = local.url();
        request.url.replace(request.url.find("127.0.0.1"), 9, c.host);
        auto response = httpClient(request);
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->body, "here");
        EXPECT_TRUE(proxy.requests().empty());
    }

    platform::setSystemProxyForTest(platform::ProxySetting{proxy.url(""), {"<local>", "10.*", "*.contoso.com"}});
    HttpRequest request;
    request.url = "http://graph.example.invalid/v1.0/me";
    auto viaProxy = httpClient(request);
    ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().text();
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests().back().path, request.url);
    platform::setSystemProxyForTest(std::nullopt);
}

TEST(Encoding, FormsAndQueries) {
    EXPECT_EQ(encodeForm({{"grant_type", "refresh_token"}, {"scope", "offline_access https://x/Mail.Send"}}),
              "grant_type=refresh_token&scope=offline_access%20https%3A%2F%2Fx%2FMail.Send");
    // Reserved characters inside a value are escaped, or 1+1=2&3 would split into another field;
    // an empty value keeps its =.
    EXPECT_EQ(encodeForm({{"a", "1+1=2&3"}, {"empty", ""}}), "a=1%2B1%3D2%263&empty=");
    EXPECT_EQ(encodeForm({}), "");
    EXPECT_EQ(queryEscape("00000000-test-app_1.~"), "00000000-test-app_1.~");
    EXPECT_EQ(queryEscape("a b/c?d"), "a%20b%2Fc%3Fd");
    // Escaping goes byte by byte with upper-case digits: one UTF-8 letter of two bytes gives two
    // escapes.
    EXPECT_EQ(queryEscape("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace ferrovane::graph
