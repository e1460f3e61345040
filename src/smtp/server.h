#pragma once
// The SMTP server: accepts connections from a listener and serves each one on a thread
// of its own (see connection.h for the conversation).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "common/error.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "smtp/session.h"

namespace ferrovane::smtp {

struct Options {
    std::string domain = "localhost";  // in the greeting
    std::shared_ptr<Backend> backend;
    bool allowInsecureAuth = false;  // AUTH without TLS
    uint64_t maxMessageBytes = 0;    // 0: no limit
    int maxRecipients = 0;           // per message; 0: no limit
    size_t maxLineLength = 2000;     // of a command line, without its ending
    std::chrono::nanoseconds readTimeout{0};   // for each command line; 0: none
    std::chrono::nanoseconds writeTimeout{0};  // for each reply line; 0: none
    // While a message comes in (DATA, BDAT chunks and the commands between them), the
    // longest wait for more of it (0: readTimeout), and the longest it may take in all
    // (0: no limit).
    std::chrono::nanoseconds messageIdleTimeout{0};
    std::chrono::nanoseconds messageTimeout{0};
    std::shared_ptr<SSL_CTX> tls;    // offers STARTTLS when set
    // Repairs a command line before it is parsed, given the connection the conversation
    // runs over. Called with every command line as read (without its line ending), and
    // never with message data or AUTH responses. Empty: lines are taken as they come.
    std::function<std::string(net::Conn& conn, const std::string& line)> fixCommand;
    // Where the server's own complaints go (failed handshakes, broken connections); the
    // default discards them.
    std::function<void(const std::string&)> errorLog;
    // After a HELO/EHLO that the backend refused, the client's next command (answered with
    // the same refusal, or 221 for QUIT), or none within this time, ends the connection.
    // 0: the connection stays open and every later HELO/EHLO asks the backend again.
    std::chrono::nanoseconds refusedGrace{0};
    int maxConnections = 0;  // open at once; 0: no limit
    // Starts the thread that serves one connection; empty means std::thread. Tests put one
    // in place that fails the way the system does when it has no threads left.
    std::function<std::thread(std::function<void()>)> startThread;
};

// A connection's part in a graceful stop: the server ends a connection that waits for a
// command at once, and lets a message that is coming in be taken in and answered first.
class StopGate {
public:
    // Before a message is taken in (DATA, the first BDAT chunk); false once stopping, and
    // then no message starts. True again while one is already in flight.
    bool beginMessage();
    // After the message was taken in or given up; true when the server is stopping and the
    // conversation should end after its reply.
    bool endMessage();
    // From the server: no new message starts from now on. True when the connection was
    // not in a message, so it can be closed at once.
    bool stop();

private:
    std::mutex mu_;
    bool stopping_ = false;
    bool inMessage_ = false;
};

class Server {
public:
    explicit Server(Options options);
    // Closes the server and waits for its connections to end. The caller must have
    // returned from serve() (or never called it) before destroying the server.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts from the listener and serves every connection until close() or an accept
    // error that is not temporary (net::isTemporary: those are retried after a pause of 5 ms
    // doubling to 1 s). Returns once the connections it started have ended (close() ends
    // them; after an accept error they run to their own end): the error of kind `closed`
    // after close(), else the accept error. A connection over the limit of maxConnections
    // is answered "421 4.7.0 Too many connections, try again later" and closed; so is one
    // whose thread cannot be started, and serving goes on.
    Error serve(net::Listener& listener);

    // Closes every listener being served and every open connection; serve() then returns.
    // Safe from any thread, more than once; a later serve() returns at once.
    void close();
    // Stops taking connections, closes the ones waiting for a command, lets the messages
    // in flight be answered for up to `grace`, then closes whatever is still open.
    void shutdown(std::chrono::nanoseconds grace);

    const Options& options() const { return options_; }
    // Connections being served now.
    int connections();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<net::Conn> conn;  // as accepted; closing it ends the conversation
        std::shared_ptr<StopGate> gate = std::make_shared<StopGate>();
        const void* owner = nullptr;      // the serve() call that started it
        bool done = false;
    };

    void log(const std::string& text);
    void start(std::unique_ptr<net::Conn> conn, const void* owner);
    void refuseBusy(net::Conn& conn);
    void reap(const void* owner, bool all);  // joins finished workers (all: waits for every one)

    const Options options_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::vector<net::Listener*> listeners_;
    std::list<Worker> workers_;
    int active_ = 0;
};

// The error serve() returns after close().
Error serverClosed();

}  // namespace ferrovane::smtp
