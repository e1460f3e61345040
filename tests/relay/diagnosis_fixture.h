/*
 * Runs the copier server on a thread of its own and records each event it reports, so that a test
 * can visit it as a client and compare the records. The event sink, the clock, the config and the
 * known problems are shared by the process, so they are reset around each test. A test calls
 * start() first, because the client helpers need its port.
 */
#pragma once
// Copier diagnoses through the whole intake (listenSMTP on a free port, real clients), in
// this process so the journal records and the clock can be looked at and moved.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "relay/diagnosis.h"
#include "relay/listen.h"
#include "store/config.h"
#include "store/log.h"
#include "support/files.h"
#include "support/smtp_client.h"

namespace ferrovane::relay {

using ferrovane::testing::SmtpClient;

struct Recorded {
    std::string level;
    int id = 0;
    std::string text;
    friend bool operator==(const Recorded&, const Recorded&) = default;
};

// The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
inline size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class DiagnosisTest : public ::testing::Test {
protected:
    void SetUp() override {
        store::resetConfigForTest();
        store::loadConfig();
        resetProblemsForTest();
        // The sink holds a pointer to this fixture and may be called from the server's side while
        // the test reads, hence the lock.
        store::setEventSink([this](const std::string& level, int id, const std::string& text) {
            std::lock_guard lock(mu_);
            events_.push_back({level, id, text});
        });
    }
    void TearDown() override {
        if (server_) {
            // Closing comes first because it makes serve() return; the join would otherwise wait
            // forever. The sink is removed only after that, when the server can no longer report.
            server_->close();
            serving_.join();
        }
        store::setEventSink({});
        setClock(nullptr);
    }

    void start(bool acceptTLS) {
        // The settings are stored before the server is made, so it starts out with them.
        store::updateConfig([&](store::Config& c) {
            c.Account = "scans@example.com";
            c.AcceptTLS = acceptTLS;
        });
        auto made = listenSMTP(0);
        ASSERT_TRUE(made) << made.error().text();
        server_ = std::move(*made);
        port_ = server_->port();
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { server_->serve(); });
    }
    // Moves the clock `d` ahead of the real one.
    void clockAhead(std::chrono::nanoseconds d) {
        // Reads the system clock directly, not the one being replaced. A second call therefore
        // sets a new lead instead of adding to the old one: one hour, then two, ends two hours
        // ahead.
        auto realNow = [] {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
            return Time::fromUnix(ns / 1000000000, ns % 1000000000);
        };
        setClock([realNow, d] { return realNow().add(d); });
    }

    std::vector<Recorded> events() {
        // Returns a copy made under the lock, so the caller can look through it while more events
        // arrive.
        std::lock_guard lock(mu_);
        return events_;
    }
    std::string log() const { return ferrovane::testing::readFile(data_.data() / "log.txt"); }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // A copier that starts TLS where it is off: its first bytes are a TLS record.
    void tlsHello(const std::string& source = "") {
        SmtpClient c("127.0.0.1", port_, source);
        ASSERT_TRUE(c.ok()) << c.error();
        // The header announces five bytes and "hello" supplies them. The explicit length of 10
        // keeps the zero byte inside the string.
        c.send(std::string("\x16\x03\x01\x00\x05hello", 10));
        EXPECT_TRUE(c.closedByServer());
    }
    // A raw client past the greeting.
    std::unique_ptr<SmtpClient> connect(const std::string& source = "") {
        auto c = std::make_unique<SmtpClient>("127.0.0.1", port_, source);
        EXPECT_EQ(c->reply(), "220 ferrovane ESMTP Service Ready\r\n");
        return c;
    }

    ferrovane::testing::DataFolder data_;
    std::unique_ptr<CopierServer> server_;
    std::thread serving_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<Recorded> events_;
};

}  // namespace ferrovane::relay
