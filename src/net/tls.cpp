#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>

namespace ferrovane::net {

std::string sslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(e);
        std::string text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
        if (out.find(text) != std::string::npos) continue;
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

// The BIO that carries TLS records over a Conn. Its callbacks run inside SSL calls, which
// TlsConn serialises, so they may note the outcome in the TlsConn without a lock.
struct TlsBio {
    static BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ferrovane conn");
            BIO_meth_set_write_ex(bm, &TlsBio::write);
            BIO_meth_set_read_ex(bm, &TlsBio::read);
            BIO_meth_set_ctrl(bm, &TlsBio::ctrl);
            BIO_meth_set_create(bm, [](BIO* b) {
                BIO_set_init(b, 1);
                return 1;
            });
            BIO_meth_set_destroy(bm, [](BIO*) { return 1; });
            return bm;
        }();
        return m;
    }

    static int write(BIO* b, const char* data, size_t n, size_t* written) {
        BIO_clear_retry_flags(b);
        auto* t = static_cast<TlsConn*>(BIO_get_data(b));
        auto r = t->inner_->write(data, n);
        if (!r) {
            t->ioError_ = r.error();
            return 0;
        }
        *written = n;
        return 1;
    }

    static int read(BIO* b, char* buf, size_t n, size_t* got) {
        BIO_clear_retry_flags(b);
        auto* t = static_cast<TlsConn*>(BIO_get_data(b));
        auto r = t->inner_->read(buf, n);
        if (!r) {
            t->ioError_ = r.error();
            // A read deadline leaves the record layer intact: the call can be made again
            // once the deadline has moved.
            if (r.error().is(ErrorKind::timeout)) BIO_set_retry_read(b);
            return 0;
        }
        if (*r == 0) {
            t->eof_ = true;
            return 0;
        }
        *got = *r;
        return 1;
    }

    static long ctrl(BIO* b, int cmd, long, void*) {
        switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;  // every write goes straight to the connection
        case BIO_CTRL_EOF:
            return static_cast<TlsConn*>(BIO_get_data(b))->eof_ ? 1 : 0;
        default:
            return 0;
        }
    }
};

TlsConn::TlsConn(std::shared_ptr<Conn> inner, SSL_CTX* ctx, Role role, const std::string& serverName)
    : inner_(std::move(inner)) {
    ERR_clear_error();
    ssl_ = ctx ? SSL_new(ctx) : nullptr;
    if (ssl_ == nullptr) {
        std::string why = ctx ? sslErrors() : "no TLS configuration";
        setupError_ = Error("tls: " + (why.empty() ? std::string("couldn't set up TLS") : why));
        return;
    }
    BIO* bio = BIO_new(TlsBio::method());
    if (bio == nullptr) {
        setupError_ = Error("tls: " + sslErrors());
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    if (role == Role::server) {
        SSL_set_accept_state(ssl_);
    } else {
        SSL_set_connect_state(ssl_);
        if (!serverName.empty()) SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    }
}

TlsConn::~TlsConn() {
    if (ssl_) SSL_free(ssl_);
}

Error TlsConn::failure(int ret, const char* what) {
    int code = SSL_get_error(ssl_, ret);
    Error io = ioError_;
    bool eof = eof_;
    ioError_ = Error();
    std::string ssl = sslErrors();
    if (!io.empty()) return Error::wrap(what, io);
    if (code == SSL_ERROR_ZERO_RETURN || eof) return Error(std::string(what) + "EOF", ErrorKind::closed);
    if (ssl.empty()) ssl = "error " + std::to_string(code);
    return Error("tls: " + ssl);
}

Error TlsConn::handshakeLocked() {
    if (!setupError_.empty()) return setupError_;
    if (handshakeDone_) return {};
    if (!handshakeError_.empty()) return handshakeError_;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        handshakeDone_ = true;
        return {};
    }
    Error e = failure(r, "tls handshake: ");
    if (!e.is(ErrorKind::timeout)) handshakeError_ = e;
    return e;
}

Error TlsConn::handshake() {
    std::lock_guard lock(opMu_);
    return handshakeLocked();
}

Result<size_t> TlsConn::read(void* buf, size_t n) {
    std::lock_guard lock(opMu_);
    if (Error e = handshakeLocked()) return fail(e);
    if (n == 0) return size_t{0};
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    // The peer's close_notify, or a peer that just closed the connection: an end of file
    // either way, as plain TCP would report it.
    if (ioError_.empty() && (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN || eof_)) {
        ERR_clear_error();
        return size_t{0};
    }
    return fail(failure(0, ""));
}

Result<size_t> TlsConn::write(const void* data, size_t n) {
    std::lock_guard lock(opMu_);
    if (Error e = handshakeLocked()) return fail(e);
    if (n == 0) return size_t{0};
    ERR_clear_error();
    size_t done = 0;
    if (SSL_write_ex(ssl_, data, n, &done) == 1) return n;
    return fail(failure(0, ""));
}

Error TlsConn::close() {
    std::unique_lock lock(opMu_, std::try_to_lock);
    if (lock.owns_lock() && handshakeDone_ && ssl_ && !(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
        // Idle: say goodbye properly, but never let a peer that reads nothing hold up the
        // close.
        inner_->setWriteDeadline(after(std::chrono::seconds(1)));
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
        ioError_ = Error();
    }
    return inner_->close();
}

std::string TlsConn::version() const { return ssl_ && handshakeDone_ ? SSL_get_version(ssl_) : ""; }

std::unique_ptr<TlsConn> tlsServer(std::shared_ptr<Conn> inner, SSL_CTX* ctx) {
    return std::make_unique<TlsConn>(std::move(inner), ctx, TlsConn::Role::server);
}

std::unique_ptr<TlsConn> tlsClient(std::shared_ptr<Conn> inner, SSL_CTX* ctx, const std::string& serverName) {
    return std::make_unique<TlsConn>(std::move(inner), ctx, TlsConn::Role::client, serverName);
}

}  // namespace ferrovane::net
