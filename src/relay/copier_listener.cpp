#include "relay/copier_listener.h"

#include <atomic>
#include <set>
#include <system_error>

#include "net/tls.h"
#include "relay/diagnosis.h"
#include "relay/local_network.h"
#include "relay/watched_conn.h"

namespace ferrovane::relay {

namespace {

constexpr unsigned char tlsHandshakeRecord = 0x16;
// All the time a host outside the local network gets: enough to be greeted and refused.
constexpr auto outsiderTime = std::chrono::seconds(10);

struct Ready {
    std::unique_ptr<net::Conn> conn;  // the watchedConn, or TLS over it
    watchedConn* watched = nullptr;
};

}  // namespace

struct copierListener::State {
    std::unique_ptr<net::Listener> tcp;
    TLSConfig tls;
    int maxConnections = maxCopierConnections;
    ClassifyTimes times;

    std::atomic<int> open{0};  // places taken: from TCP accept until the connection closes

    std::mutex mu;
    std::condition_variable cv;
    bool done = false;                // closed by close()
    Error closeResult;                // of the first close()
    Error loopError;                  // the accept error that ended the loop
    std::deque<Ready> conns;          // classified, waiting for accept()
    std::set<watchedConn*> classifying;  // so close() can interrupt them
    int classifiers = 0;              // classify threads still running
};

namespace {

using State = copierListener::State;

// Ends a classify thread's bookkeeping, whatever path it took.
struct ClassifierDone {
    std::shared_ptr<State> st;
    ~ClassifierDone() {
        std::lock_guard lock(st->mu);
        --st->classifiers;
        st->cv.notify_all();
    }
};

// Takes the connection out of the set close() interrupts. False when the listener is
// already closed: the caller then closes the connection without a word.
bool unregister(State& st, watchedConn* w) {
    std::lock_guard lock(st.mu);
    st.classifying.erase(w);
    return !st.done;
}

void handOver(State& st, std::unique_ptr<net::Conn> conn, watchedConn* w) {
    {
        std::lock_guard lock(st.mu);
        st.classifying.erase(w);
        if (!st.done) {
            st.conns.push_back(Ready{std::move(conn), w});
            st.cv.notify_all();
            return;
        }
    }
    w->discard();
}

void classify(const std::shared_ptr<State>& st, std::unique_ptr<net::Conn> tcp) {
    ClassifierDone finished{st};
    std::vector<uint8_t> ip = remoteIP(*tcp);
    auto release = [st] { st->open--; };
    auto watched = std::make_unique<watchedConn>(std::move(tcp), ip, st->tls != nullptr, release);
    watchedConn* w = watched.get();
    {
        std::lock_guard lock(st->mu);
        if (st->done) {
            w->discard();
            return;
        }
        st->classifying.insert(w);
    }

    // Hosts outside the local network are refused by the session at HELO/EHLO, at once.
    // They are no copiers of this office: the refusal is their whole note in the log, and
    // no diagnosis follows when they go.
    if (!localNetwork(ip)) {
        w->setSentMail();
        w->setEndBy(net::Clock::now() + outsiderTime);
        handOver(*st, std::move(watched), w);
        return;
    }

    // A plain SMTP client waits for the greeting; a TLS client speaks first.
    net::Conn* raw = w->underlying();
    raw->setReadDeadline(net::after(st->times.peek));
    unsigned char first = 0;
    auto got = raw->read(&first, 1);
    raw->setReadDeadline(std::nullopt);
    bool byte = got && *got == 1;
    if (!byte && (got || !got.error().is(ErrorKind::timeout))) {
        // Gone (or reset) before saying anything: nothing to diagnose.
        unregister(*st, w);
        w->discard();
        return;
    }
    if (byte) w->setPeeked(std::string(1, static_cast<char>(first)));

    if (!byte || first != tlsHandshakeRecord) {
        handOver(*st, std::move(watched), w);
        return;
    }

    if (!st->tls) {
        w->setSentMail();  // settled here: no "left" report follows
        bool open = unregister(*st, w);
        if (open) copierProblem(ip, problemSSL);
        w->close();
        return;
    }

    w->setImplicit();
    std::shared_ptr<net::Conn> shared(std::move(watched));
    std::unique_ptr<net::TlsConn> tls = net::tlsServer(shared, st->tls.get());
    tls->setDeadline(net::after(st->times.handshake));
    if (Error err = tls->handshake()) {
        w->setSentMail();
        // A handshake cut short by our own shutdown is not the copier's fault.
        bool open = unregister(*st, w);
        if (open) copierProblem(ip, problemHandshake, err.text());
        w->close();
        return;
    }
    tls->setDeadline(std::nullopt);
    handOver(*st, std::move(tls), w);
}

// Tells a connection beyond the bound to come back later. A new socket's send buffer is
// empty, so the short write never waits; the deadline is there all the same.
void refuseBusy(net::Conn& conn) {
    conn.setWriteDeadline(net::after(std::chrono::seconds(2)));
    conn.write(std::string("421 4.7.0 Too many connections, try again later\r\n"));
    conn.close();
}

void loop(const std::shared_ptr<State>& st) {
    for (;;) {
        auto accepted = st->tcp->accept();
        if (!accepted) {
            Error e = accepted.error();
            if (e.is(ErrorKind::timeout)) continue;
            // The engine retries an error it counts as temporary, but nothing would come
            // any more: give it one that ends serving.
            if (net::isTemporary(e)) e = Error("the copier listener stopped accepting: " + e.text());
            std::lock_guard lock(st->mu);
            st->loopError = e;
            st->cv.notify_all();
            return;
        }
        std::unique_ptr<net::Conn> conn = std::move(*accepted);
        if (st->open.load() >= st->maxConnections) {
            refuseBusy(*conn);
            continue;
        }
        st->open++;
        {
            std::lock_guard lock(st->mu);
            ++st->classifiers;
        }
        try {
            std::thread([st, c = std::move(conn)]() mutable { classify(st, std::move(c)); }).detach();
        } catch (const std::system_error&) {
            // No thread to look at it: the connection went with the failed start.
            st->open--;
            std::lock_guard lock(st->mu);
            --st->classifiers;
            st->cv.notify_all();
        }
    }
}

}  // namespace

std::unique_ptr<copierListener> newCopierListener(std::unique_ptr<net::Listener> tcp, TLSConfig tls,
                                                  int maxConnections, ClassifyTimes times) {
    std::unique_ptr<copierListener> l(new copierListener());
    l->state_ = std::make_shared<State>();
    l->state_->tcp = std::move(tcp);
    l->state_->tls = std::move(tls);
    l->state_->maxConnections = maxConnections;
    l->state_->times = times;
    return l;
}

Result<std::unique_ptr<net::Conn>> copierListener::accept() {
    auto& st = *state_;
    try {
        std::call_once(start_, [this] { looping_ = std::thread([st = state_] { loop(st); }); });
    } catch (const std::system_error& e) {
        return fail(Error(std::string("couldn't start accepting copier connections: ") + e.what()));
    }
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&] { return st.done || !st.conns.empty() || !st.loopError.empty(); });
    if (st.done) return fail(net::closedError());
    if (!st.conns.empty()) {
        std::unique_ptr<net::Conn> conn = std::move(st.conns.front().conn);
        st.conns.pop_front();
        return conn;
    }
    return fail(st.loopError);
}

Error copierListener::close() {
    auto& st = *state_;
    std::deque<Ready> waiting;
    {
        std::lock_guard lock(st.mu);
        if (st.done) return st.closeResult;
        st.done = true;
        st.closeResult = st.tcp->close();
        waiting.swap(st.conns);
        // Their classify threads see `done` and close them without a diagnosis.
        for (watchedConn* w : st.classifying) w->interrupt();
        st.cv.notify_all();
    }
    // Never handed to the engine: closed without a word.
    for (auto& r : waiting) r.watched->discard();
    return st.closeResult;
}

net::Address copierListener::addr() const { return state_->tcp->addr(); }

int copierListener::open() const { return state_->open.load(); }

copierListener::~copierListener() {
    close();
    if (looping_.joinable()) looping_.join();
    // The classify threads were interrupted by close(); they end promptly.
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->classifiers == 0; });
}

}  // namespace ferrovane::relay
