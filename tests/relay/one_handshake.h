#pragma once
// A loopback TLS server that accepts one connection with the copier configuration and
// records how the handshake ended.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "relay/certificate.h"
#include "support/loopback.h"

namespace ferrovane::relay {

class OneHandshake {
public:
    explicit OneHandshake(TLSConfig ctx) : ctx_(std::move(ctx)) {
        if (listener_.ok()) thread_ = std::thread([this] { serve(); });
    }
    ~OneHandshake() { finish(); }
    int port() const { return listener_.ok() ? listener_.port() : 0; }
    // Waits for the handshake to end.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

    bool ok = false;
    std::string version, cipher, error;

private:
    void serve() {
        testing::Socket client = listener_.accept(std::chrono::minutes(1));
        if (!client.ok()) {
            error = "no connection";
            return;
        }
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
        // OpenSSL takes a Windows SOCKET as an int too.
        SSL_set_fd(ssl.get(), static_cast<int>(client.get()));
        ERR_clear_error();
        // The socket does not block: wait whenever the handshake asks to.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            int r = SSL_accept(ssl.get());
            if (r == 1) break;
            int wants = SSL_get_error(ssl.get(), r);
            if (wants != SSL_ERROR_WANT_READ && wants != SSL_ERROR_WANT_WRITE) {
                char buf[256];
                ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
                error = buf;
                return;
            }
            auto what = wants == SSL_ERROR_WANT_READ ? platform::Ready::toRead : platform::Ready::toWrite;
            auto waited = platform::waitFor(client.get(), what, nullptr, deadline);
            if (!waited || *waited != platform::Wait::ready) {
                error = "the handshake took too long";
                return;
            }
        }
        ok = true;
        version = SSL_get_version(ssl.get());
        cipher = SSL_get_cipher_name(ssl.get());
        SSL_shutdown(ssl.get());
    }

    TLSConfig ctx_;
    testing::LoopbackListener listener_;
    std::thread thread_;
};

}  // namespace ferrovane::relay
