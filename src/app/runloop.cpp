#include "app/runloop.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "common/process.h"
#include "common/text.h"
#include "graph/http.h"
#include "health/monitor.h"
#include "platform/platform.h"
#include "relay/failed_folder.h"
#include "relay/sender.h"
#include "store/config.h"
#include "store/log.h"
#include "web/copier_port.h"
#include "web/server.h"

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
    bool stopped = false;      // run has shut the listener: nothing may open another
    ListenSMTP listenOverride;
};

ListenerState& state() {
    static ListenerState* s = new ListenerState();
    return *s;
}

// How long a scan that is coming in when the listener goes (a stop, a new port or TLS
// setting) may take to be answered; it keeps a stop within the service manager's limit.
constexpr auto copierStopGrace = std::chrono::seconds(4);

// Ends the running server and waits for its serving thread; the caller holds smtpMu. A scan
// that is coming in is still answered, so the copier knows whether to send it again.
void retireServerLocked(Listener& smtpServer) {
    if (smtpServer.server) smtpServer.server->shutdown(copierStopGrace);
    if (smtpServer.serving.joinable()) smtpServer.serving.join();
    smtpServer.server.reset();
}

}  // namespace

void setListenSMTPForTest(ListenSMTP listen) {
    auto& st = state();
    std::lock_guard lock(st.smtpMu);
    st.listenOverride = std::move(listen);
}

namespace {

std::mutex serveUIMu;
ServeUI serveUIFake;

ServeUI serveUIOverride() {
    std::lock_guard lock(serveUIMu);
    return serveUIFake;
}

}  // namespace

void setServeUIForTest(ServeUI serve) {
    std::lock_guard lock(serveUIMu);
    serveUIFake = std::move(serve);
}

Error restartSMTP(int port) {
    auto& [smtpMu, smtpServer, smtpPort, smtpErrText, stopped, listenOverride] = state();
    std::lock_guard lock(smtpMu);
    // A page request that comes in while Ferrovane stops must not open a listener that
    // nothing would close.
    if (stopped) return Error("Ferrovane is stopping; change the setting again once it has started");

    // A restart on the same port (the TLS setting changed) must free the port before the
    // new listener can take it.
    if (smtpServer.server && smtpPort == port) retireServerLocked(smtpServer);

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
    retireServerLocked(smtpServer);  // the old one, on another port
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

namespace {

// One Ferrovane per data folder. A second one (a console started beside the service) would
// clean up the queue under the first, send its scans again and raise alerts about a
// listener that belongs to the other.
bool ownDataFolder() {
    std::string dir = store::dataDir();
    auto locked = platform::lockDataFolder(dir);
    if (!locked) {
        store::logf("Couldn't check whether another Ferrovane is using %s (%s); this one sends scans all the same.",
                    dir.c_str(), locked.error().text().c_str());
        return true;
    }
    if (!*locked) {
        store::logf("Another Ferrovane is already running with the data folder %s, so this one won't send scans, "
                    "clean up the queue or raise alerts. Stop one of the two.",
                    dir.c_str());
    }
    return *locked;
}

}  // namespace

void run(StopSignal stop) {
    store::loadConfig();
    // The time and copier of each scan reach the settings file from here, not from the
    // copier sessions, which then never wait for the disk.
    store::startFactsWriter();
    store::Config config = store::getConfig();
    store::logf("Ferrovane %s started", version);
    store::eventSink("info", 2, format("Ferrovane %s started. Setup page: http://localhost:%d", version, uiPort));
    graph::cancelRequestsOn(stop);
    bool owner = ownDataFolder();
    // Before the listener opens, so no scan being received can be taken for a leftover.
    if (owner) relay::removeLeftovers();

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
        if (owner) senderTask = std::thread([stop] { relay::sender(stop); });
    } catch (const std::system_error& e) {
        store::logf("Couldn't start sending scans: %s. Restart Ferrovane.", e.what());
    }

    // The health monitor watches this listener, the queue and the sign-in until the stop
    // signal; a pass in progress (a webhook or an e-mail) finishes first.
    health::setListenerError(smtpErr);
    std::thread monitorTask;
    try {
        if (owner) monitorTask = std::thread([stop] { health::monitor(stop); });
    } catch (const std::system_error& e) {
        store::logf("Couldn't start the health monitor: %s. Restart Ferrovane.", e.what());
    }

    // The setup page's server is left to end with the process.
    web::setCopierPort({restartSMTP, smtpErr});
    try {
        std::thread([serve = serveUIOverride()] {
            Error err = serve ? serve() : web::serveUI();
            store::logf("Setup page stopped: %s", err.text().c_str());
        }).detach();
    } catch (const std::system_error& e) {
        store::logf("Setup page stopped: %s", e.what());
    }

    stop.wait();

    {
        auto& st = state();
        std::lock_guard lock(st.smtpMu);
        st.stopped = true;
        retireServerLocked(st.smtpServer);
    }
    if (senderTask.joinable()) senderTask.join();
    if (monitorTask.joinable()) monitorTask.join();
    // Nothing changes the traffic facts any more: the last of them reach the file now.
    store::stopFactsWriter();
    store::logf("Ferrovane stopped");
}

}  // namespace ferrovane::app
