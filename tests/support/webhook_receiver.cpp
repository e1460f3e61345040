/*
 * Runs a loopback HTTP server on its own thread and keeps what it receives for the test to
 * inspect. The handler records a request first, then looks up the scripted answer for its path and
 * either replies or blocks. Handler threads and the test's thread share the script, the record and
 * the stop flag under mu_, and changed_ wakes both waitFor and blocked handlers.
 */
#include "support/webhook_receiver.h"

#include <httplib.h>

#include <stdexcept>

#include "support/exclusive_port.h"

namespace ferrovane::testing {

WebhookReceiver::WebhookReceiver(int port) : server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mu_);
        requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
        changed_.notify_all();
        Answer answer;
        if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
        // The wait releases mu_, so other requests are still recorded and answered while this one
        // hangs.
        if (answer.hang) {
            changed_.wait(lock, [this] { return stopping_; });
            return;
        }
        res.status = answer.status;
        if (!answer.location.empty()) res.set_header("Location", answer.location);
        res.set_content("{\"ok\":true}", "application/json");
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Must come before the bind, because the options are applied when the socket is created.
    server_->set_socket_options(exclusivePort);
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("the webhook receiver couldn't listen on 127.0.0.1");
    } else {
        if (!server_->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("the webhook receiver couldn't listen on 127.0.0.1:" + std::to_string(port));
        port_ = port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: the server's thread can't finish while a handler hangs, so hanging handlers
// are released before the join.
WebhookReceiver::~WebhookReceiver() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string WebhookReceiver::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void WebhookReceiver::answer(const std::string& path, int status, const std::string& location) {
    std::lock_guard lock(mu_);
    // Replaces an earlier hang() for later requests only; those already hanging wait for
    // stopping_.
    answers_[path] = Answer{status, location, false};
}

void WebhookReceiver::hang(const std::string& path) {
    std::lock_guard lock(mu_);
    answers_[path] = Answer{0, "", true};
}

std::vector<WebhookRequest> WebhookReceiver::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

bool WebhookReceiver::waitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Counts from construction, not from the last call: after two requests, waiting for one more
    // takes n = 3.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace ferrovane::testing
