#pragma once
// The copier intake from outside: the built binary in console mode with its data in a
// folder of the test's own and a signed-in mailbox in its settings, on the copier port 25
// of the test's private network namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/smtp_client.h"

namespace ferrovane::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string python = "/usr/bin/python3";
inline const std::string swaks = "/usr/bin/swaks";
inline const std::string openssl = "/usr/bin/openssl";

inline const std::string greeting = "220 ferrovane ESMTP Service Ready\r\n";

// One spooled message: NAME and the text of its two files.
struct Spooled {
    std::string name;
    std::string eml;
    std::string json;
};

struct IntakeSettings {
    bool signedIn = true;
    bool acceptTLS = false;
    // "IDLE_MS,TOTAL_MS": shorter time limits for an incoming scan, which only the test
    // build of the binary takes; empty: the real binary with its own limits.
    std::string messageLimits{};
};

class IntakeTest : public ::testing::Test {
protected:
    void start(IntakeSettings settings = {}) {
        std::string config = "{\"port\": 25";
        if (settings.signedIn) config += ", \"account\": \"scans@example.com\"";
        if (settings.acceptTLS) config += ", \"accept_tls\": true";
        config += "}";
        writeFile(data() / "config.json", config);
        std::map<std::string, std::string> env{{"NOTIFY_SOCKET", "<unset>"}, {"ProgramData", root.str()}};
        std::string binary = binaryPath();
        if (!settings.messageLimits.empty()) {
            binary = FERROVANE_FAKEMS_BINARY;
            env["FERROVANE_TEST_MESSAGE_LIMITS"] = settings.messageLimits;
        }
        service = std::make_unique<Child>(std::vector<std::string>{binary, "console"}, env);
        ASSERT_TRUE(eventually([&] { return logHas("Listening for the copier on port 25"); }, 60s)) << log();
    }

    void TearDown() override {
        // Whatever a test threw at it, the service is still there.
        if (service) {
            EXPECT_TRUE(service->running()) << "the service ended; log:\n" << log();
        }
    }

    fs::path data() const { return root.path() / "ferrovane"; }
    std::string log() const { return readFile(data() / "log.txt"); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    size_t logCount(const std::string& text) const { return countOf(log(), text); }
    std::string config() const { return readFile(data() / "config.json"); }

    // The queue, oldest first.
    std::vector<Spooled> queue() const {
        std::vector<Spooled> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "queue", ec)) {
            if (e.path().extension() != ".eml") continue;
            std::string name = e.path().stem().string();
            out.push_back({name, readFile(e.path()), readFile(data() / "queue" / (name + ".json"))});
        }
        std::sort(out.begin(), out.end(), [](const Spooled& a, const Spooled& b) { return a.name < b.name; });
        return out;
    }
    // Every file in the queue folder, whatever its name.
    size_t queueFiles() const { return filesIn(data() / "queue"); }
    // The sizes of every message kept, queued or already given up on by the sender (which
    // runs too, and gives up on a scan too big to send at once).
    std::vector<size_t> keptSizes() const {
        std::vector<size_t> out;
        for (const char* folder : {"queue", "failed"}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(data() / folder, ec)) {
                if (e.path().extension() == ".eml") out.push_back(fs::file_size(e.path(), ec));
            }
        }
        return out;
    }
    static size_t filesIn(const fs::path& dir) {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
        return n;
    }

    // A raw client past the greeting (the greeting takes the 700 ms first-byte wait).
    std::unique_ptr<SmtpClient> connect(const std::string& source = "", const std::string& host = "127.0.0.1") {
        auto c = std::make_unique<SmtpClient>(host, 25, source);
        EXPECT_TRUE(c->ok()) << c->error();
        EXPECT_EQ(c->reply(), greeting);
        return c;
    }

    // Runs a Python script with arguments; its output is the result.
    Finished runPython(const std::string& script, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{python, "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {}, "", 120s);
    }

    TempDir root;
    std::unique_ptr<Child> service;
};

}  // namespace ferrovane::testing
