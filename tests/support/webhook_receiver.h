#pragma once
// A webhook endpoint for tests: an HTTP server on a loopback port that records every
// request and answers as scripted per path (200 unless told otherwise).

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace ferrovane::testing {

struct WebhookRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
};

class WebhookReceiver {
public:
    // Listens on 127.0.0.1:port (0 = any free port). Throws std::runtime_error when it can't.
    explicit WebhookReceiver(int port = 0);
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/hook") const;

    // Requests for `path` get `status`, with a Location header when one is given.
    void answer(const std::string& path, int status, const std::string& location = "");
    // Requests for `path` get no answer until the receiver stops.
    void hang(const std::string& path);

    std::vector<WebhookRequest> requests() const;
    // Waits until at least n requests have arrived.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    struct Answer {
        int status = 200;
        std::string location;
        bool hang = false;
    };

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Answer> answers_;
    std::vector<WebhookRequest> requests_;
};

}  // namespace ferrovane::testing
