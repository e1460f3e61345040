/*
 * Runs an accept loop in serve() that turns each connection into a worker with its own thread. A
 * worker marks itself done under mu_, and reap() later takes it off the list and joins it. close()
 * and shutdown() join nothing: they set closed_, close listeners and connections, and leave the
 * joining to serve() or the destructor. mu_ guards the lists, closed_ and active_, while cv_ wakes
 * those waiting for a worker to end or for the server to close.
 */
#include "smtp/server.h"

#include <algorithm>
#include <system_error>

#include "smtp/connection.h"

namespace ferrovane::smtp {

using namespace std::chrono_literals;

Error serverClosed() { return Error("smtp: server closed", ErrorKind::closed); }

bool StopGate::beginMessage() {
    std::lock_guard lock(mu_);
    // Tested before stopping_, so a message begun before the stop can still take its later chunks.
    if (inMessage_) return true;
    if (stopping_) return false;
    inMessage_ = true;
    return true;
}

bool StopGate::endMessage() {
    std::lock_guard lock(mu_);
    inMessage_ = false;
    return stopping_;
}

bool StopGate::stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Under the same lock as beginMessage(), so either the message came first and endMessage()
    // reports the stop, or no message starts.
    return !inMessage_;
}

// Refused before any session exists: a short, bounded write, then goodbye.
void Server::refuseBusy(net::Conn& conn) {
    // A writeTimeout of 3s gives 3s, while 30s or none gives 10s. This runs on the accepting
    // thread, so a slow client holds up new connections for that long.
    auto limit = options_.writeTimeout.count() > 0 ? std::min<std::chrono::nanoseconds>(options_.writeTimeout, 10s)
                                                   : std::chrono::nanoseconds(10s);
    conn.setWriteDeadline(net::after(limit));
    conn.write(std::string("421 4.7.0 Too many connections, try again later\r\n"));
    conn.close();
}

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() {
    close();
    reap(nullptr, true);
}

void Server::log(const std::string& text) {
    if (options_.errorLog) options_.errorLog(text);
}

int Server::connections() {
    std::lock_guard lock(mu_);
    return active_;
}

Error Server::serve(net::Listener& listener) {
    {
        std::unique_lock lock(mu_);
        if (closed_) {
            lock.unlock();
            listener.close();
            return serverClosed();
        }
        listeners_.push_back(&listener);
    }
    const int token = 0;
    // The address stays unique because this call returns only after reap() has removed its
    // workers.
    const void* owner = &token;  // tells this call's connections from another call's

    Error result;
    auto pause = 0ms;
    for (;;) {
        auto conn = listener.accept();
        if (!conn) {
            std::unique_lock lock(mu_);
            if (closed_) {
                result = serverClosed();
                break;
            }
            if (!net::isTemporary(conn.error())) {
                result = conn.error();
                break;
            }
            // Consecutive failures wait 5, 10, 20 ms and so on up to 640, then 1000; a successful
            // accept starts over.
            pause = std::min(pause == 0ms ? 5ms : pause * 2, std::chrono::milliseconds(1000));
            lock.unlock();
            log("smtp: accept error: " + conn.error().text() + "; trying again");
            lock.lock();
            cv_.wait_for(lock, pause, [&] { return closed_; });
            continue;
        }
        pause = 0ms;
        reap(owner, false);
        start(std::move(*conn), owner);
    }
    {
        // The caller may destroy the listener once serve() returns, so close() must no longer find
        // it here.
        std::lock_guard lock(mu_);
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), &listener), listeners_.end());
    }
    reap(owner, true);
    return result;
}

void Server::start(std::unique_ptr<net::Conn> accepted, const void* owner) {
    std::shared_ptr<net::Conn> conn(std::move(accepted));
    std::unique_lock lock(mu_);
    // A close() since the accept did not see this connection among the workers, so it has to be
    // closed here.
    if (closed_) {
        lock.unlock();
        conn->close();
        return;
    }
    if (options_.maxConnections > 0 && active_ >= options_.maxConnections) {
        lock.unlock();
        refuseBusy(*conn);
        return;
    }
    workers_.emplace_back();
    auto it = std::prev(workers_.end());
    it->conn = conn;
    it->owner = owner;
    ++active_;
    // Keeps a list iterator, which stays valid while other workers come and go. conn is copied,
    // since the catch below still needs it.
    std::function<void()> body = [this, it, conn, gate = it->gate]() mutable {
        {
            Connection c(options_, std::move(conn), std::move(gate));
            c.run();
        }
        // start() holds mu_ until the thread handle is stored, so even a very short connection
        // cannot be marked done, and joined, before that.
        std::lock_guard done(mu_);
        it->done = true;
        it->conn.reset();
        --active_;
        cv_.notify_all();
    };
    try {
        it->thread = options_.startThread ? options_.startThread(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error& e) {
        // No thread for this one (the system is out of them): tell the client to come back
        // later and keep serving the others.
        workers_.erase(it);
        --active_;
        lock.unlock();
        log(std::string("smtp: couldn't start a thread for a connection: ") + e.what());
        refuseBusy(*conn);
    }
}

void Server::reap(const void* owner, bool all) {
    std::list<Worker> finished;
    {
        std::unique_lock lock(mu_);
        auto mine = [&](const Worker& w) { return owner == nullptr || w.owner == owner; };
        if (all) {
            cv_.wait(lock, [&] {
                return std::none_of(workers_.begin(), workers_.end(), [&](const Worker& w) { return mine(w) && !w.done; });
            });
        }
        for (auto it = workers_.begin(); it != workers_.end();) {
            // Taken before the splice, after which the iterator belongs to the other list.
            auto next = std::next(it);
            if (mine(*it) && it->done) finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    for (auto& w : finished) w.thread.join();
}

void Server::close() {
    std::vector<std::shared_ptr<net::Conn>> conns;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        // Under the lock, so a listener cannot go away between here and its serve() call.
        for (auto* l : listeners_) l->close();
        for (auto& w : workers_) {
            // The shared pointer keeps the connection alive if its worker ends before the close
            // below.
            if (!w.done && w.conn) conns.push_back(w.conn);
        }
        cv_.notify_all();
    }
    // Outside the lock: closing a connection may run the code of the layers beneath.
    for (auto& c : conns) c->close();
}

void Server::shutdown(std::chrono::nanoseconds grace) {
    std::vector<std::shared_ptr<net::Conn>> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        for (auto* l : listeners_) l->close();
        for (auto& w : workers_) {
            // Connections in a message stay open here and end after their reply, when endMessage()
            // returns true.
            if (!w.done && w.conn && w.gate->stop()) idle.push_back(w.conn);
        }
        cv_.notify_all();
    }
    for (auto& c : idle) c->close();
    {
        std::unique_lock lock(mu_);
        // Returns early once the last worker is done.
        cv_.wait_for(lock, grace, [&] { return active_ == 0; });
    }
    close();  // a message that is still coming in after the grace is cut off
}

}  // namespace ferrovane::smtp
