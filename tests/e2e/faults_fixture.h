#pragma once
// Faults from outside: the test build of the binary in console mode, signed in, with its
// data in a folder of the test's own that may sit on a small tmpfs, the fake Microsoft on
// 127.0.0.1:18443 (or behind a front that can misbehave below HTTP), and raw SMTP copiers.
// Whatever goes wrong, every scan the service answered 250 for is delivered or kept, and the
// service keeps running.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/tokens.h"
#include "store/config.h"
#include "support/planted_sign_in.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/mounts.h"
#include "support/ms_front.h"
#include "support/process.h"
#include "support/smtp_client.h"

namespace ferrovane::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string faultsMailbox = "scanner@contoso.example";
inline const std::string faultsGreeting = "220 ferrovane ESMTP Service Ready\r\n";
inline const std::string queuedReply = "250 2.0.0 OK: queued\r\n";
inline const std::string saveFailedReply = "451 4.0.0 Couldn't save the message; try again\r\n";

struct FaultsSetup {
    uint64_t diskBytes = 0;  // >0: the data folder sits on a tmpfs of this size
    bool front = false;      // Microsoft behind an MsFront that can misbehave
};

class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Before any thread starts: the fake's threads must not keep the old namespace alive
        // for this one.
        ASSERT_EQ(enterPrivateMounts(), "");
    }

    void prepare(FaultsSetup setup = {}) {
        if (setup.diskBytes > 0) {
            disk = Mount::tmpfs(folder.root(), setup.diskBytes);
            ASSERT_TRUE(disk.ok()) << disk.error();
        }
        ms = std::make_unique<FakeMicrosoft>(setup.front ? 0 : 18443);
        if (setup.front) front = std::make_unique<MsFront>(18443, ms->port());
        store::loadConfig();
        ASSERT_FALSE(plantSignIn(faultsMailbox));
    }

    void TearDown() override {
        if (service) {
            EXPECT_TRUE(service->running()) << "the service ended; log:\n" << log() << service->err();
        }
    }

    // Starts the service (the test build unless told otherwise) and waits for its listener.
    void start(const std::string& binary = FERROVANE_FAKEMS_BINARY, std::map<std::string, std::string> env = {}) {
        size_t listening = logCount("Listening for the copier on port 25");
        env.insert({{"NOTIFY_SOCKET", "<unset>"}, {"ProgramData", folder.root().string()}});
        service = std::make_unique<Child>(std::vector<std::string>{binary, "console"}, env);
        ASSERT_TRUE(eventually([&] { return logCount("Listening for the copier on port 25") > listening; }, 60s))
            << log() << service->err();
    }
    void kill9() {
        service->signal(SIGKILL);
        service->wait(30s);
        service.reset();
    }

    // A scan whose subject is `marker`, with a body of about `bodyBytes`.
    static std::string scanText(const std::string& marker, size_t bodyBytes = 2000) {
        std::string text = "Subject: " + marker + "\r\nTo: desk@contoso.example\r\n\r\n";
        const std::string line = std::string(76, 'x') + "\r\n";
        for (size_t n = 0; n < bodyBytes; n += line.size()) text += line;
        return text + marker + "\r\n";
    }
    // Hands a scan over on a connection of its own; the reply to its end of data.
    std::string scan(const std::string& text, const std::string& to = "desk@contoso.example") {
        SmtpClient c("127.0.0.1", 25);
        if (!c.ok()) return "no connection: " + c.error();
        std::string greeting = c.reply();
        if (greeting != faultsGreeting) return "greeting: " + greeting;
        c.cmd("EHLO MFP-3F");
        c.cmd("MAIL FROM:<copier@office.example>");
        c.cmd("RCPT TO:<" + to + ">");
        std::string go = c.cmd("DATA");
        if (go.rfind("354", 0) != 0) return "DATA: " + go;
        std::string reply = c.cmd(text + ".");
        c.cmd("QUIT");
        return reply;
    }
    // How often sendMail accepted a message with `marker` in it.
    size_t delivered(const std::string& marker) const {
        size_t n = 0;
        for (const auto& mime : ms->sentMime()) n += mime.find(marker) != std::string::npos;
        return n;
    }

    fs::path data() const { return folder.data(); }
    std::string log() const { return readFile(data() / "log.txt"); }
    size_t logCount(const std::string& text) const { return countOf(log(), text); }
    nlohmann::json config() const {
        auto doc = nlohmann::json::parse(readFile(data() / "config.json"), nullptr, false);
        return doc.is_object() ? doc : nlohmann::json::object();
    }
    // Every file in a folder of the data folder, whatever its name.
    size_t filesIn(const std::string& sub) const {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(data() / sub, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            n++;
        return n;
    }
    // The records in a spool folder, by the text of their message.
    std::map<std::string, nlohmann::json> records(const std::string& sub = "queue") const {
        std::map<std::string, nlohmann::json> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / sub, ec)) {
            if (e.path().extension() != ".json") continue;
            fs::path eml = e.path();
            eml.replace_extension(".eml");
            out[readFile(eml)] = nlohmann::json::parse(readFile(e.path()), nullptr, false);
        }
        return out;
    }
    // The record of the queued scan with `marker`, or null.
    nlohmann::json recordOf(const std::string& marker, const std::string& sub = "queue") const {
        for (const auto& [eml, record] : records(sub)) {
            if (eml.find(marker) != std::string::npos) return record;
        }
        return nullptr;
    }
    // Every line of the log is whole: a date and time, two spaces, text, CR LF.
    static ::testing::AssertionResult wholeLines(const std::string& text) {
        size_t at = 0, number = 1;
        while (at < text.size()) {
            size_t end = text.find("\r\n", at);
            std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            bool dated = line.size() > 21 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
                         line[16] == ':' && line.compare(19, 2, "  ") == 0;
            if (end == std::string::npos || !dated) {
                return ::testing::AssertionFailure() << "line " << number << " is cut: \"" << line << "\"";
            }
            at = end + 2;
            number++;
        }
        return ::testing::AssertionSuccess();
    }
    // The status document's recent activity, as one text.
    std::string recentActivity() const {
        Finished r = runProgram({"/usr/bin/curl", "-s", "--max-time", "30", "http://127.0.0.1:2526/api/status"}, {}, "",
                                60s);
        return r.out;
    }

    DataFolder folder;
    Mount disk;  // after the folder: undone before it is removed
    std::unique_ptr<FakeMicrosoft> ms;
    std::unique_ptr<MsFront> front;
    std::unique_ptr<Child> service;
};

}  // namespace ferrovane::testing
