// When the last scan came in and from which copier: shown by the setup page as soon as the
// copier has its 250, and kept in config.json soon after and across a stop.

#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "e2e/intake_fixture.h"

namespace ferrovane::testing {
namespace {

class IntakeFactsTest : public IntakeTest {
protected:
    nlohmann::json statusDocument() {
        Finished got = runProgram({"/usr/bin/curl", "-s", "--max-time", "30", "http://127.0.0.1:2526/api/status"}, {},
                                  "", 60s);
        EXPECT_EQ(got.exitCode, 0) << got.err;
        return nlohmann::json::parse(got.out, nullptr, false);
    }
    nlohmann::json settings() const { return nlohmann::json::parse(config(), nullptr, false); }

    void sendScan() {
        Finished sent = runProgram({swaks, "--server", "127.0.0.1:25", "--from", "copier@office.example", "--to",
                                    "someone@example.com", "--body", "Scanned document."},
                                   {}, "", 120s);
        ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    }
};

TEST_F(IntakeFactsTest, TheLastScanShowsAtOnceAndReachesTheSettingsFileAndSurvivesAStop) {
    start();
    ASSERT_TRUE(eventually([&] { return statusDocument().is_object(); }, 60s)) << log();
    sendScan();

    // In memory when the copier has its answer: the setup page shows it without waiting.
    nlohmann::json status = statusDocument();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["last_copier"], "127.0.0.1");
    ASSERT_TRUE(status["last_received"].is_string()) << status.dump();
    std::string received = status["last_received"];

    // In the file soon after, with the settings it had.
    EXPECT_TRUE(eventually([&] { return settings().value("last_received", "") == received; })) << config();
    EXPECT_EQ(settings()["last_copier"], "127.0.0.1");
    EXPECT_EQ(settings()["account"], "scans@example.com");

    // A second scan and at once a stop: the stop saves what the writer has not saved yet.
    sendScan();
    received = statusDocument()["last_received"];
    service->signal(SIGTERM);
    Finished ended = service->wait(30s);
    EXPECT_EQ(ended.exitCode, 0) << log();
    EXPECT_EQ(settings().value("last_received", ""), received) << config();
    EXPECT_EQ(settings()["last_copier"], "127.0.0.1");
    service.reset();
}

}  // namespace
}  // namespace ferrovane::testing
