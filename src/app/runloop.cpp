#include "app/runloop.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "common/process.h"
#include "common/text.h"
#include "graph/http.h"
#include "relay/sender.h"
#include "store/config.h"
#include "store/log.h"

namespace ferrovane::app {

namespace {

// The copier listener, all of it guarded by smtpMu. The serving thread belongs to the
// server: it is joined right after the server is closed, which makes serve() return.
struct Listener {
    std::unique_ptr<relay::CopierServer> server;
    std::thread serving;
};

// The listener state lives for the whole process and is never destroyed: a server still
// serving when the process ends (a test, an exit path that does not go through run's end)
// must not meet a destructor that tears down its joinable thread.
struct ListenerState {
    std::mutex smtpMu;
    Listener smtpServer;       // no server while smtpServer.server is null
    int smtpPort = 0;          // the port of smtpServer; 0 before the first successful start
    std::string smtpErrText;   // empty while a server runs, else why none runs
    ListenSMTP listenOverride;
};

ListenerState& state() {
    static ListenerState* s = new ListenerState();
    return *s;
}

// Closes the running server and waits for its serving thread; the caller holds smtpMu.
void closeServerLocked(Listener& smtpServer) {
    if (smtpServer.server) smtpServer.server->close();
    if (smtpServer.serving.joinable()) smtpServer.serving.join();
    smtpServer.server.reset();
}

}  // namespace

void setListenSMTPForTest(ListenSMTP listen) {
    auto& st = state();
    std::lock_guard lock(st.smtpMu);
    st.listenOverride = std::move(listen);
}

Error restartSMTP(int port) {
    auto& [smtpMu, smtpServer, smtpPort, smtpErrText, listenOverride] = state();
    std::lock_guard lock(smtpMu);

    // A restart on the same port (the TLS setting changed) must free the port before the
    // new listener can take it.
    if (smtpServer.server && smtpPort == port) closeServerLocked(smtpServer);

    auto made = listenOverride ? listenOverride(port) : relay::listenSMTP(port);
    Error err;
    if (!made) {
        err = made.error();
        // Whatever the system said, the fix people can act on is another port; only the
        // certificate failure says something else they can act on.
        if (!err.is(ErrorKind::certificate)) err = Error(format("port %d is already in use on this PC", port));
    } else if (!*made) {
        err = Error(format("port %d is already in use on this PC", port));
    }
    if (err) {
        if (!smtpServer.server) smtpErrText = err.text();
        return err;
    }

    std::unique_ptr<relay::CopierServer> server = std::move(*made);
    std::thread serving;
    try {
        serving = std::thread([s = server.get()] { s->serve(); });
    } catch (const std::system_error& e) {
        server->close();
        Error failed(format("couldn't start serving the copier port %d: %s", port, e.what()));
        if (!smtpServer.server) smtpErrText = failed.text();
        return failed;
    }
    closeServerLocked(smtpServer);  // the old one, on another port
    smtpServer.server = std::move(server);
    smtpServer.serving = std::move(serving);
    smtpPort = port;
    smtpErrText.clear();
    return Error();
}

std::string smtpErr() {
    auto& st = state();
    std::lock_guard lock(st.smtpMu);
    return st.smtpErrText;
}

void run(StopSignal stop) {
    store::loadConfig();
    store::Config config = store::getConfig();
    store::logf("Ferrovane %s started", version);
    store::eventSink("info", 2, format("Ferrovane %s started. Setup page: http://localhost:%d", version, uiPort));
    graph::cancelRequestsOn(stop);
    // Before the listener opens, so no scan being received can be taken for a leftover.
    relay::removeLeftovers();

    if (Error err = restartSMTP(config.Port)) {
        store::logf("Couldn't listen for the copier: %s. Pick another port at http://localhost:%d",
                    err.text().c_str(), uiPort);
    } else if (config.AcceptTLS) {
        store::logf("Listening for the copier on port %d (SSL/TLS accepted)", config.Port);
    } else {
        store::logf("Listening for the copier on port %d", config.Port);
    }

    // The sender ends when it sees the stop signal: the delivery in flight is cut short
    // (its scan stays queued), so it is joined before run returns and never outlives it.
    std::thread senderTask;
    try {
        senderTask = std::thread([stop] { relay::sender(stop); });
    } catch (const std::system_error& e) {
        store::logf("Couldn't start sending scans: %s. Restart Ferrovane.", e.what());
    }

    // The health monitor and the setup page's server start here, in that order, once they
    // are part of the program. Until then nothing is monitored or served.

    stop.wait();

    {
        auto& st = state();
        std::lock_guard lock(st.smtpMu);
        closeServerLocked(st.smtpServer);
    }
    if (senderTask.joinable()) senderTask.join();
    store::logf("Ferrovane stopped");
}

}  // namespace ferrovane::app
