#pragma once
// A front door for the fake Microsoft that can misbehave below HTTP. It listens on a fixed
// loopback port (the one the test build of the binary calls) and hands every request on to
// a FakeMicrosoft, except requests to a path the test has spoiled: those get a reply that is
// cut off, garbage, or trickled one byte a second, as a broken network or proxy would give.
// Each connection carries one request ("Connection: close").

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrovane::testing {

enum class Misbehaviour {
    none,
    cutHeader,     // the status line stops in the middle, then the connection closes
    garbage,       // 10 MB of random bytes instead of an HTTP reply
    garbageBody,   // a 500 reply whose body is 10 MB of random bytes
    trickle,       // a 202 reply sent one byte a second, for as long as the client waits
};
const char* misbehaviourName(Misbehaviour how);

class MsFront {
public:
    // Listens on 127.0.0.1:port and forwards to 127.0.0.1:backendPort. Throws
    // std::runtime_error when it can't listen.
    MsFront(int port, int backendPort);
    ~MsFront();
    MsFront(const MsFront&) = delete;
    MsFront& operator=(const MsFront&) = delete;

    // Requests whose path ends in `pathEnd` get `how` (none: forwarded again). A reply still
    // trickling is cut off.
    void spoil(const std::string& pathEnd, Misbehaviour how);
    // How many requests were spoiled so far.
    size_t spoiled() const { return spoiled_.load(); }

private:
    void acceptLoop();
    void serve(int fd);
    void forward(int fd, const std::string& head, const std::string& body);
    void misbehave(int fd, Misbehaviour how);

    int listener_ = -1;
    int backendPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> spoiled_{0};
    std::atomic<unsigned> script_{0};  // raised by every spoil()
    std::thread acceptor_;
    std::mutex mu_;
    std::string pathEnd_;
    Misbehaviour how_ = Misbehaviour::none;
    std::vector<std::thread> workers_;  // guarded by mu_
};

}  // namespace ferrovane::testing
