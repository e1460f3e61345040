#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/time.h"
#include "graph/call.h"
#include "graph/send.h"
#include "graph/tokens.h"
#include "relay/failed_folder.h"
#include "relay/sender.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"
#include "graph/endpoints.h"
#include "platform/files.h"
#include "sender_fixture.h"
#include "support/fake_microsoft.h"
#include "support/files.h"

namespace ferrovane::relay {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::eventually;
using testing::readFile;
using testing::writeFile;

const std::string expiredLine =
    "Can't send: the Microsoft 365 sign-in has expired. Open http://localhost:2526 and sign in again.";

Error wrappedSignedOut() {
    Error bare = graph::errSignedOut();
    return Error::wrapping(bare.text() + ": the administrator revoked the sign-in", bare);
}

Error sendDenied() {
    return Error("scanner@contoso.example may not send as scans@contoso.example", ErrorKind::sendDenied);
}

Error timedOut() { return Error("the request to Microsoft 365 timed out", ErrorKind::timeout); }

// One row per kind of failure of `send`: every attempt in the pass fails the same way, and
// three scans wait in the queue.
struct outcomeCase {
    const char* name;
    Error err;
    std::chrono::hours age;  // how long before now the scans arrived
    bool givenUp;            // all three tried and moved to the failed folder
    size_t tried;            // attempts in the pass
    std::string logLine;     // a line the pass must write
};

TEST_F(SenderTest, EachKindOfFailureGetsItsOutcome) {
    Error tooBig = graph::tooBigError(3400000, false);
    const outcomeCase cases[] = {
        {"signed out", graph::errSignedOut(), std::chrono::hours(1), false, 1, expiredLine},
        {"signed out, wrapped", wrappedSignedOut(), std::chrono::hours(1), false, 1,
         "Can't send: Microsoft 365 needs a new sign-in. Open http://localhost:2526 and sign in again. "
         "(the administrator revoked the sign-in)"},
        // Refused until a person changes a permission: every scan waits untouched, whatever its age.
        {"sending refused", sendDenied(), std::chrono::hours(73), false, 1,
         "Can't send: " + sendDenied().text()},
        {"too big", tooBig, std::chrono::hours(1), true, 3,
         "Couldn't send a scan to desk@example.com: " + tooBig.text()},
        {"unreadable, wrapped", Error::wrap("couldn't send: ", graph::unreadableError(Error("no header"))),
         std::chrono::hours(1), true, 3, "Gave up on a scan to desk@example.com: couldn't send: no header"},
        {"graph 403", graph::graphError(403, "Access is denied"), std::chrono::hours(1), true, 3,
         "Gave up on a scan to desk@example.com: Microsoft 365 said 403: Access is denied"},
        {"graph 400", graph::graphError(400, "Bad request"), std::chrono::hours(1), true, 3,
         "Gave up on a scan to desk@example.com: Microsoft 365 said 400: Bad request"},
        {"time-out, 73 hours old", timedOut(), std::chrono::hours(73), true, 3,
         "Gave up on a scan to desk@example.com: the request to Microsoft 365 timed out"},
        {"graph 503, 73 hours old", graph::graphError(503, "Busy"), std::chrono::hours(73), true, 3,
         "Gave up on a scan to desk@example.com: Microsoft 365 said 503: Busy"},
        {"graph 401", graph::graphError(401, "Token expired"), std::chrono::hours(1), false, 1,
         "Couldn't send a scan yet (Microsoft 365 said 401: Token expired); will keep trying"},
        {"graph 429", graph::graphError(429, "Slow down"), std::chrono::hours(1), false, 1,
         "Couldn't send a scan yet (Microsoft 365 said 429: Slow down); will keep trying"},
        {"graph 503", graph::graphError(503, "Busy"), std::chrono::hours(1), false, 3,
         "Couldn't send a scan yet (Microsoft 365 said 503: Busy); will keep trying"},
        {"graph 500, wrapped", Error::wrap("couldn't send: ", graph::graphError(500, "Oops")), std::chrono::hours(1),
         false, 3, "Couldn't send a scan yet (couldn't send: Microsoft 365 said 500: Oops); will keep trying"},
        {"network", Error("couldn't connect to graph.microsoft.com"), std::chrono::hours(1), false, 1,
         "Couldn't send a scan yet (couldn't connect to graph.microsoft.com); will keep trying"},
        {"time-out, 71 hours old", timedOut(), std::chrono::hours(71), false, 1,
         "Couldn't send a scan yet (the request to Microsoft 365 timed out); will keep trying"},
    };
    const std::vector<std::string> names = {"1700000000000000001-000001", "1700000000000000002-000002",
                                            "1700000000000000003-000003"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(queue());
        fs::remove_all(failed());
        fs::create_directories(queue());
        calls.clear();
        events.clear();
        store::resetLogForTest();
        store::updateConfig([](store::Config& cfg) { cfg = store::Config(); });
        for (const auto& name : names) queueScan(name, {"desk@example.com"}, now.add(-c.age));
        failEveryTime(c.err);

        drain();

        EXPECT_EQ(callCount(), c.tried);
        auto lines = logLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end()) << ::testing::PrintToString(lines);
        bool signedOut = c.err.is(ErrorKind::signedOut) || c.err.is(ErrorKind::sendDenied);
        for (size_t i = 0; i < names.size(); i++) {
            SCOPED_TRACE(names[i]);
            bool tried = i < c.tried;
            if (c.givenUp) {
                EXPECT_FALSE(fs::exists(queue() / (names[i] + ".json")));
                EXPECT_TRUE(fs::exists(failed() / (names[i] + ".eml")));
                continue;
            }
            queued record = readRecord(queue() / (names[i] + ".json"));
            EXPECT_TRUE(fs::exists(queue() / (names[i] + ".eml")));
            EXPECT_EQ(record.Tries, tried && !signedOut ? 1 : 0);
            EXPECT_EQ(record.LastErr, tried && !signedOut ? c.err.text() : "");
        }
        EXPECT_EQ(store::getConfig().FailedTotal, c.givenUp ? 3 : 0);
        EXPECT_EQ(events.size(), c.givenUp ? 3u : 0u);
        EXPECT_EQ(!store::getConfig().SizeError.empty(), c.err.is(ErrorKind::tooBig));
        EXPECT_EQ(store::getConfig().SendDenied, c.err.is(ErrorKind::sendDenied) ? c.err.text() : "");
        // Records written back leave nothing else behind.
        for (const auto& name : filesIn(queue())) {
            EXPECT_TRUE(endsWith(name, ".eml") || endsWith(name, ".json")) << name;
        }
        failEveryTime(Error());
    }
}

// Refused until a permission changes: the reason is kept for the health check since the
// first refusal, and the first scan that goes out again clears it.
TEST_F(SenderTest, ARefusalToSendIsNotedUntilAScanGoesOut) {
    queueScan("1700000000000000001-000001", {"a@example.com"}, now);
    failEveryTime(sendDenied());
    drain();
    Time first = now;
    advance(std::chrono::minutes(5));
    drain();
    EXPECT_EQ(store::getConfig().SendDenied, sendDenied().text());
    EXPECT_EQ(store::getConfig().SendDeniedAt, first);

    failEveryTime(Error());
    drain();
    EXPECT_EQ(store::getConfig().SendDenied, "");
    EXPECT_TRUE(filesIn(queue()).empty());
}

TEST_F(SenderTest, SignedOutLeavesTheQueueByteForByte) {
    queueScan("1700000000000000001-000001", {"a@example.com"}, now.add(-std::chrono::hours(100)), 7);
    queueScan("1700000000000000002-000002", {"b@example.com"}, now);
    std::string before1 = readFile(queue() / "1700000000000000001-000001.json");
    std::string before2 = readFile(queue() / "1700000000000000002-000002.json");
    failEveryTime(graph::errSignedOut());

    drain();
    drain();

    EXPECT_EQ(readFile(queue() / "1700000000000000001-000001.json"), before1);
    EXPECT_EQ(readFile(queue() / "1700000000000000002-000002.json"), before2);
    EXPECT_EQ(callCount(), 2u);  // one attempt per pass
    EXPECT_EQ(logLines(), std::vector<std::string>({expiredLine, expiredLine}));
    EXPECT_EQ(store::getConfig().FailedTotal, 0);
}

TEST_F(SenderTest, GivingUpKeepsTheScanWithARecordAndANote) {
    store::updateConfig([](store::Config& c) { c.FailedTotal = 5; });
    Time received = now.add(-std::chrono::hours(2));
    const std::string name = "1700000000000000001-000001";
    const std::string message = "Subject: scan\r\n\r\nthe pages\r\n";
    queueScan(name, {"a@example.com", "b@example.com"}, received, 4, message);
    Error denied = graph::graphError(403, "Access is denied");
    script({denied});

    drain();

    EXPECT_EQ(filesIn(queue()), std::vector<std::string>{});
    EXPECT_EQ(filesIn(failed()), std::vector<std::string>({name + ".eml", name + ".json", name + ".txt"}));
    EXPECT_EQ(readFile(failed() / (name + ".eml")), message);

    auto recordText = readFile(failed() / (name + ".json"));
    queued record = readRecord(failed() / (name + ".json"));
    EXPECT_EQ(record.Rcpts, std::vector<std::string>({"a@example.com", "b@example.com"}));
    EXPECT_EQ(record.Tries, 4);
    EXPECT_EQ(record.LastErr, "Microsoft 365 said 403: Access is denied");
    EXPECT_TRUE(record.Received == received);
    EXPECT_NE(recordText.find("\"last_error\""), std::string::npos);

    EXPECT_EQ(readFile(failed() / (name + ".txt")),
              "Received: " + received.local().dateTime() +
                  "\r\nRecipients: a@example.com, b@example.com\r\nReason: Microsoft 365 said 403: Access is denied\r\n");

    auto cfg = store::getConfig();
    EXPECT_EQ(cfg.FailedTotal, 6);
    EXPECT_EQ(cfg.LastFailure, "Microsoft 365 said 403: Access is denied");
    EXPECT_TRUE(cfg.LastFailureAt == now);
    EXPECT_TRUE(cfg.SizeError.empty());

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "error");
    EXPECT_EQ(events[0].id, 20);
    EXPECT_EQ(events[0].text, "Ferrovane couldn't deliver a scan to a@example.com, b@example.com and stopped trying. "
                              "Reason: Microsoft 365 said 403: Access is denied. The scan is kept in " +
                                  failedDir() + ".");
    EXPECT_EQ(logLines(), std::vector<std::string>(
                              {"Gave up on a scan to a@example.com, b@example.com: Microsoft 365 said 403: Access is denied"}));
    EXPECT_TRUE(monitorWake().take());
}

TEST_F(SenderTest, DeliveryDeletesTheScanAndNotesTheTime) {
    queueScan("1700000000000000001-000001", {"a@example.com", "b@example.com"}, now);
    queueScan("1700000000000000002-000002", {"c@example.com"}, now);

    drain();

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rcpts, std::vector<std::string>({"a@example.com", "b@example.com"}));
    EXPECT_EQ(calls[1].rcpts, std::vector<std::string>({"c@example.com"}));
    EXPECT_EQ(filesIn(queue()), std::vector<std::string>{});
    EXPECT_EQ(logLines(),
              std::vector<std::string>({"Sent a scan to a@example.com, b@example.com", "Sent a scan to c@example.com"}));
    EXPECT_TRUE(store::getConfig().LastSent == now);
    EXPECT_FALSE(monitorWake().take());
}

// Sends are held in flight until the test lets them go, so what is sending at once can be
// seen. A pass starts with one; once it went through, the next oldest go out four at a time.
TEST_F(SenderTest, OldestScansGoFirstAndNoMoreThanFourAtOnce) {
    std::condition_variable changed;
    int released = 0;  // sends allowed to answer so far
    std::vector<std::string> started;
    int inFlight = 0, mostInFlight = 0;
    graph::setSendForTest([&](const std::string&, const std::vector<std::string>& rcpts) {
        std::unique_lock lock(mu);
        started.push_back(rcpts[0]);
        size_t mine = started.size();
        mostInFlight = std::max(mostInFlight, ++inFlight);
        changed.notify_all();
        changed.wait(lock, [&] { return static_cast<int>(mine) <= released; });
        inFlight--;
        changed.notify_all();
        return Error();
    });
    // Queued out of order; the names say the order they came in.
    for (int i : {7, 3, 1, 6, 2, 5, 4}) {
        queueScan(format("170000000000000000%d-00000%d", i, i), {format("%d@example.com", i)}, now);
    }
    std::thread pass([] { drain(); });
    auto startedNow = [&](size_t n) {
        return eventually([&] {
            std::lock_guard lock(mu);
            return started.size() == n;
        });
    };
    auto release = [&](int n) {
        std::lock_guard lock(mu);
        released = n;
        changed.notify_all();
    };

    ASSERT_TRUE(startedNow(1));
    EXPECT_EQ(started, std::vector<std::string>{"1@example.com"}) << "the oldest alone first";
    release(1);
    ASSERT_TRUE(startedNow(5));
    {
        std::lock_guard lock(mu);
        std::vector<std::string> four(started.begin() + 1, started.end());
        std::sort(four.begin(), four.end());
        EXPECT_EQ(four, (std::vector<std::string>{"2@example.com", "3@example.com", "4@example.com", "5@example.com"}));
        EXPECT_EQ(inFlight, 4);
    }
    release(2);
    ASSERT_TRUE(startedNow(6));
    release(7);
    pass.join();
    EXPECT_EQ(started.size(), 7u);
    EXPECT_EQ(started[5], "6@example.com");
    EXPECT_EQ(started[6], "7@example.com");
    EXPECT_EQ(mostInFlight, 4);
    EXPECT_TRUE(filesIn(queue()).empty());
}

// Only Microsoft's answer opens the gate to four: a scan that never reached it (too big,
// unreadable) says nothing about it. With the network down behind such a scan, the next
// scan goes alone, and its failure ends the pass: one attempt, not four.
TEST_F(SenderTest, OnlyAnAnswerFromMicrosoftLetsMoreThanOneSendStart) {
    const std::pair<const char*, Error> first[] = {
        {"too big", graph::tooBigError(5000000, false)},
        {"unreadable", graph::unreadableError(Error("it has no header"))},
    };
    int round = 0;
    for (const auto& [name, firstError] : first) {
        SCOPED_TRACE(name);
        round++;
        fs::remove_all(queue());
        fs::create_directories(queue());
        forgetQueueForTest();
        std::condition_variable changed;
        bool released = false;
        std::vector<std::string> started;
        graph::setSendForTest([&](const std::string&, const std::vector<std::string>& rcpts) {
            std::unique_lock lock(mu);
            started.push_back(rcpts[0]);
            changed.notify_all();
            if (rcpts[0] == "1@example.com") return firstError;
            // The network is down; held until the test has looked.
            changed.wait(lock, [&] { return released; });
            return Error("couldn't reach graph.microsoft.com: Could not resolve host");
        });
        for (int i = 1; i <= 6; i++) {
            queueScan(format("17000000000000000%d%d-00000%d", round, i, i), {format("%d@example.com", i)}, now);
        }
        std::thread pass([] { drain(); });
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            return started.size() >= 2;
        }));
        {
            // Were the gate open, the others would start now, beside the held one.
            std::unique_lock lock(mu);
            changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return started.size() > 2; });
            released = true;
            changed.notify_all();
        }
        pass.join();
        std::lock_guard lock(mu);
        EXPECT_EQ(started, (std::vector<std::string>{"1@example.com", "2@example.com"}));
    }
}

TEST_F(SenderTest, TemporaryFailuresAreLoggedOnTheFirstAndEveryTenthTry) {
    queueScan("1700000000000000001-000001", {"a@example.com"}, now);
    failEveryTime(graph::graphError(503, "Busy"));
    std::vector<int64_t> loggedOn;
    for (int pass = 0; pass < 30; pass++) {
        store::resetLogForTest();
        drain();
        int64_t tries = readRecord(queue() / "1700000000000000001-000001.json").Tries;
        ASSERT_EQ(tries, pass + 1);
        if (!logLines().empty()) loggedOn.push_back(tries);
        advance(std::chrono::minutes(1));
    }
    EXPECT_EQ(loggedOn, std::vector<int64_t>({1, 10, 20, 30}));
}

TEST_F(SenderTest, TooBigSetsSizeErrorAndOnlyALargeDeliveryClearsIt) {
    Error tooBig = graph::tooBigError(3400000, true);
    queueScan("1700000000000000001-000001", {"a@example.com"}, now, 0, std::string(3400000, 'x'));
    script({tooBig});
    drain();
    auto cfg = store::getConfig();
    EXPECT_EQ(cfg.SizeError, tooBig.text());
    EXPECT_TRUE(cfg.SizeErrorAt == now);
    EXPECT_EQ(cfg.FailedTotal, 1);
    EXPECT_TRUE(fs::exists(failed() / "1700000000000000001-000001.eml"));
    Time tooBigAt = now;

    advance(std::chrono::minutes(5));
    queueScan("1700000000000000002-000002", {"a@example.com"}, now, 0, std::string(graph::largeThreshold, 'x'));
    drain();
    EXPECT_EQ(store::getConfig().SizeError, tooBig.text()) << "a message of exactly the threshold is not large";

    queueScan("1700000000000000003-000003", {"a@example.com"}, now, 0, std::string(graph::largeThreshold + 1, 'x'));
    drain();
    cfg = store::getConfig();
    EXPECT_EQ(cfg.SizeError, "");
    EXPECT_TRUE(cfg.SizeErrorAt == tooBigAt);
    EXPECT_TRUE(cfg.LastSent == now);
}

TEST_F(SenderTest, BrokenSpoolEntries) {
    // A record whose message is gone is dropped; one that cannot be read stays and is
    // skipped; neither stops the pass.
    writeFile(queue() / "1700000000000000001-000001.json", encodeQueued(queued{{"a@example.com"}, now, 0, ""}));
    writeFile(queue() / "1700000000000000002-000002.eml", "Subject: x\r\n\r\n");
    writeFile(queue() / "1700000000000000002-000002.json", "{\"rcpts\": [\"b@exa");
    queueScan("1700000000000000003-000003", {"c@example.com"}, now);

    drain();
    drain();

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rcpts, std::vector<std::string>({"c@example.com"}));
    EXPECT_EQ(filesIn(queue()),
              std::vector<std::string>({"1700000000000000002-000002.eml", "1700000000000000002-000002.json"}));
    EXPECT_EQ(readFile(queue() / "1700000000000000002-000002.json"), "{\"rcpts\": [\"b@exa");
}

// A record without its time (written by hand, or damaged) takes the time in its name; one
// whose name tells nothing is never given up for its age.
TEST_F(SenderTest, ARecordWithoutItsTimeIsAgedByItsName) {
    const std::string old = format("%lld-000001", static_cast<long long>(now.add(-std::chrono::hours(73)).unixNanos()));
    writeFile(queue() / (old + ".eml"), "Subject: x\r\n\r\n");
    writeFile(queue() / (old + ".json"), R"({"rcpts":["a@example.com"],"tries":2})");
    writeFile(queue() / "by-hand.eml", "Subject: y\r\n\r\n");
    writeFile(queue() / "by-hand.json", R"({"rcpts":["b@example.com"],"received":"0001-01-01T00:00:00Z"})");
    failEveryTime(graph::graphError(503, "Busy"));

    drain();

    EXPECT_EQ(callCount(), 2u);
    EXPECT_TRUE(fs::exists(failed() / (old + ".eml")));
    EXPECT_EQ(readRecord(queue() / "by-hand.json").Tries, 1);
}

TEST_F(SenderTest, RetryFailedPutsBackWhatItCanAddress) {
    fs::create_directories(failed());
    // A: record lost, but the note names two recipients.
    writeFile(failed() / "1700000000000000001-000001.eml", "message A");
    writeFile(failed() / "1700000000000000001-000001.txt",
              "Received: 2023-11-14 22:13:20\r\nRecipients: a@example.com, b@example.com\r\nReason: Microsoft 365 "
              "said 403: no\r\n");
    // B: neither record nor note.
    writeFile(failed() / "1700000000000000002-000002.eml", "message B");
    // C: a full record from an earlier give-up.
    writeFile(failed() / "1700000000000000003-000003.eml", "message C");
    writeFile(failed() / "1700000000000000003-000003.json",
              encodeQueued(queued{{"c@example.com"}, now.add(-std::chrono::hours(80)), 12, "old error"}));
    writeFile(failed() / "1700000000000000003-000003.txt", "Recipients: other@example.com\r\n");

    auto [count, err] = retryFailed();

    EXPECT_EQ(count, 2);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(filesIn(failed()), std::vector<std::string>({"1700000000000000002-000002.eml"}));
    EXPECT_EQ(filesIn(queue()),
              std::vector<std::string>({"1700000000000000001-000001.eml", "1700000000000000001-000001.json",
                                        "1700000000000000003-000003.eml", "1700000000000000003-000003.json"}));
    EXPECT_EQ(readFile(queue() / "1700000000000000001-000001.eml"), "message A");

    queued a = readRecord(queue() / "1700000000000000001-000001.json");
    EXPECT_EQ(a.Rcpts, std::vector<std::string>({"a@example.com", "b@example.com"}));
    EXPECT_TRUE(a.Received == now);
    EXPECT_EQ(a.Tries, 0);
    EXPECT_EQ(a.LastErr, "");
    queued c = readRecord(queue() / "1700000000000000003-000003.json");
    EXPECT_EQ(c.Rcpts, std::vector<std::string>({"c@example.com"}));
    EXPECT_TRUE(c.Received == now) << "the 72-hour clock starts again";
    EXPECT_EQ(c.Tries, 0);
    EXPECT_EQ(c.LastErr, "");
    EXPECT_EQ(readFile(queue() / "1700000000000000003-000003.json").find("last_error"), std::string::npos);

    EXPECT_EQ(logLines(), std::vector<std::string>({"Put 2 failed scan(s) back in the queue"}));
    EXPECT_TRUE(senderWake().take());
}

TEST_F(SenderTest, RetryFailedWithNothingToDo) {
    // No failed folder at all, then an empty one.
    for (int round = 0; round < 2; round++) {
        auto [count, err] = retryFailed();
        EXPECT_EQ(count, 0);
        EXPECT_FALSE(err) << err.text();
        fs::create_directories(failed());
    }
    EXPECT_EQ(logLines(), std::vector<std::string>{});
    EXPECT_FALSE(senderWake().take());
}

TEST_F(SenderTest, RetryFailedStopsAtAScanItCannotPutBack) {
    fs::create_directories(failed());
    const std::string a = "1700000000000000001-000001", b = "1700000000000000002-000002",
                      c = "1700000000000000003-000003";
    for (const auto& name : {a, b, c}) {
        writeFile(failed() / (name + ".eml"), "message " + name);
        writeFile(failed() / (name + ".json"), encodeQueued(queued{{"x@example.com"}, now, 2, "denied"}));
        writeFile(failed() / (name + ".txt"), "Recipients: x@example.com\r\n");
    }
    // B's queue record cannot be written (its temporary name is taken by a folder): B must
    // not be left in the queue without a record, where nothing would ever send it.
    fs::create_directories(queue() / (b + ".json.tmp") / "x");

    auto [count, err] = retryFailed();

    EXPECT_EQ(count, 1);
    EXPECT_TRUE(err) << "the failure reaches the setup page";
    EXPECT_TRUE(fs::exists(queue() / (a + ".json")));
    EXPECT_EQ(filesIn(failed()), std::vector<std::string>({b + ".eml", b + ".json", b + ".txt", c + ".eml",
                                                           c + ".json", c + ".txt"}));
    EXPECT_EQ(readFile(failed() / (b + ".eml")), "message " + b);
    EXPECT_FALSE(fs::exists(queue() / (b + ".eml")));
    EXPECT_FALSE(fs::exists(queue() / (b + ".json")));
    EXPECT_EQ(logLines(), std::vector<std::string>{});
    EXPECT_FALSE(senderWake().take());

    // Once the way is clear, the rest goes back.
    fs::remove_all(queue() / (b + ".json.tmp"));
    auto [more, again] = retryFailed();
    EXPECT_EQ(more, 2);
    EXPECT_FALSE(again) << again.text();
    EXPECT_EQ(filesIn(failed()), std::vector<std::string>{});
}

TEST_F(SenderTest, AGivenUpScanCanBeSentAfterARetry) {
    queueScan("1700000000000000001-000001", {"a@example.com", "b@example.com"}, now.add(-std::chrono::hours(1)), 3);
    script({graph::graphError(403, "Mailbox not enabled")});
    drain();
    ASSERT_TRUE(fs::exists(failed() / "1700000000000000001-000001.eml"));

    advance(std::chrono::hours(5));
    auto [count, err] = retryFailed();
    ASSERT_EQ(count, 1);
    drain();

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].rcpts, std::vector<std::string>({"a@example.com", "b@example.com"}));
    EXPECT_EQ(filesIn(queue()), std::vector<std::string>{});
    EXPECT_EQ(filesIn(failed()), std::vector<std::string>{});
    EXPECT_EQ(store::getConfig().FailedTotal, 1) << "never lowered";
}

TEST(NoteRecipientsTest, ReadsTheRecipientsLine) {
    testing::TempDir dir;
    struct row {
        const char* name;
        std::optional<std::string> note;  // nothing: no file
        std::vector<std::string> want;
    };
    const row rows[] = {
        {"empty entries dropped", "Received: x\r\nRecipients: a, , b, \r\nReason: y\r\n", {"a", "b"}},
        {"indented, line feeds only", "  Recipients:x@example.com,y@example.com\n", {"x@example.com", "y@example.com"}},
        {"first such line wins", "Recipients: a\r\nRecipients: b\r\n", {"a"}},
        {"no such line", "Received: x\r\nReason: Recipients: a\r\n", {}},
        {"empty line", "Recipients:   \r\n", {}},
        {"no file", std::nullopt, {}},
    };
    int i = 0;
    for (const auto& r : rows) {
        auto path = dir.path() / format("%d.txt", i++);
        if (r.note) writeFile(path, *r.note);
        EXPECT_EQ(noteRecipients(path.string()), r.want) << r.name;
    }
}

TEST_F(SenderTest, TheTaskRunsAPassOnEveryKickAndEndsOnStop) {
    StopSignal stop;
    std::atomic<bool> ended = false;
    std::thread task([&] {
        sender(stop);
        ended = true;
    });

    queueScan("1700000000000000001-000001", {"a@example.com"}, now);
    // The first pass may or may not have seen it; a kick makes sure one does.
    kick();
    EXPECT_TRUE(eventually([&] { return callCount() == 1 && filesIn(queue()).empty(); }));

    // The tick is a minute away, so only the kick can bring this one out within the wait.
    queueScan("1700000000000000002-000002", {"b@example.com"}, now);
    kick();
    EXPECT_TRUE(eventually([&] { return callCount() == 2 && filesIn(queue()).empty(); }));

    stop.close();
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    task.join();
}

TEST_F(SenderTest, TheTaskEndsWhenStoppedBeforeItWaits) {
    StopSignal stop;
    stop.close();
    std::atomic<bool> ended = false;
    std::thread task([&] {
        sender(stop);
        ended = true;
    });
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    task.join();
}

// A token refusal without a description is still a failure: the scan is not reported sent
// nor deleted.
TEST_F(SenderTest, ATokenRefusalWithoutWordsKeepsTheScanQueued) {
    testing::FakeMicrosoft ms;
    graph::setSendForTest({});
    graph::setEndpointsForTest(ms.base(), ms.base());
    graph::setAppIDForTest("00000000-test-app");
    graph::tokenResp tokens;
    tokens.AccessToken = "access";
    tokens.RefreshToken = "refresh";
    tokens.ExpiresIn = 3600;
    ASSERT_FALSE(graph::saveTokens(tokens));
    store::updateConfig([](store::Config& c) { c.Account = "scanner@contoso.example"; });
    graph::dropToken();
    ms.reply(testing::MsRoute::token, testing::MsReply::oauthError("temporarily_unavailable", ""));
    const std::string name = "1700000000000000001-000001";
    queueScan(name, {"a@example.com"}, now);

    drain();

    EXPECT_EQ(ms.count(testing::MsRoute::sendMail), 0u);
    EXPECT_EQ(filesIn(queue()), std::vector<std::string>({name + ".eml", name + ".json"}));
    queued record = readRecord(queue() / (name + ".json"));
    EXPECT_EQ(record.Tries, 1);
    EXPECT_EQ(record.LastErr, "sign-in server error: temporarily_unavailable");
    EXPECT_EQ(logLines(), std::vector<std::string>({"Couldn't send a scan yet (sign-in server error: "
                                                    "temporarily_unavailable); will keep trying"}));
    graph::dropToken();
}

// Only a missing message means the scan is gone; one that exists but cannot be read (here a
// folder stands in its place, which cannot be read even by root or SYSTEM) stays with its record.
TEST_F(SenderTest, AMessageThatCannotBeReadStaysQueued) {
    const std::string name = "1700000000000000001-000001";
    queueScan(name, {"a@example.com"}, now);
    fs::remove(queue() / (name + ".eml"));
    fs::create_directories(queue() / (name + ".eml"));
    queueScan("1700000000000000002-000002", {"b@example.com"}, now);

    drain();

    ASSERT_EQ(callCount(), 1u) << "the pass goes on to the next scan";
    EXPECT_TRUE(fs::is_directory(queue() / (name + ".eml")));
    queued record = readRecord(queue() / (name + ".json"));
    EXPECT_EQ(record.Tries, 1);
    EXPECT_NE(record.LastErr.find(testing::folderAsFileFailure(queue() / (name + ".eml"))), std::string::npos) << record.LastErr;
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Couldn't send a scan yet (" + record.LastErr + "); will keep trying");
}

// When the failed folder cannot take a scan, it stays whole in the queue, the log says why,
// and nothing counts it as kept.
// While nothing can go out, a scan is not even read: a large one would be held in memory for
// nothing. A message that cannot be read (a folder in its place) shows whether it was tried.
TEST_F(SenderTest, NothingIsReadWhileSignedOut) {
    graph::setSendForTest({});
    store::updateConfig([](store::Config& c) { c.Account = "scanner@contoso.example"; });
    graph::dropToken();
    const std::string name = "1700000000000000001-000001";
    queueScan(name, {"a@example.com"}, now);
    fs::remove(queue() / (name + ".eml"));
    fs::create_directories(queue() / (name + ".eml"));

    drain();

    EXPECT_EQ(readRecord(queue() / (name + ".json")).Tries, 0);
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(startsWith(lines[0], "Can't send: ")) << lines[0];
}

TEST_F(SenderTest, AFailedFolderThatCannotTakeTheScanLeavesItQueued) {
    const std::string name = "1700000000000000001-000001";
    struct row {
        const char* name;
        std::function<void(const fs::path& failed)> block;
    };
    const row rows[] = {
        {"failed is a file", [](const fs::path& f) { writeFile(f, "not a folder"); }},
        {"note can't be written",
         [&](const fs::path& f) { fs::create_directories(f / (name + ".txt.tmp") / "x"); }},
        {"record can't be written",
         [&](const fs::path& f) { fs::create_directories(f / (name + ".json.tmp") / "x"); }},
        {"message can't be moved", [&](const fs::path& f) { fs::create_directories(f / (name + ".eml") / "x"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(queue());
        fs::remove_all(failed());
        fs::create_directories(queue());
        events.clear();
        store::resetLogForTest();
        monitorWake().take();
        queueScan(name, {"a@example.com"}, now, 2, "Subject: keep me\r\n\r\n");
        r.block(failed());
        script({graph::graphError(403, "Access is denied")});

        drain();

        EXPECT_EQ(readFile(queue() / (name + ".eml")), "Subject: keep me\r\n\r\n");
        queued record = readRecord(queue() / (name + ".json"));
        EXPECT_EQ(record.Tries, 3);
        EXPECT_EQ(record.LastErr, "Microsoft 365 said 403: Access is denied");
        EXPECT_FALSE(fs::is_regular_file(failed() / (name + ".eml")));
        EXPECT_FALSE(fs::exists(failed() / (name + ".txt"))) << "no note for a scan that is not there";
        EXPECT_EQ(store::getConfig().FailedTotal, 0);
        EXPECT_EQ(store::getConfig().LastFailure, "");
        EXPECT_TRUE(events.empty()) << "nothing says the scan is kept";
        EXPECT_FALSE(monitorWake().take());
        auto lines = logLines();
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "Gave up on a scan to a@example.com: Microsoft 365 said 403: Access is denied");
        EXPECT_TRUE(startsWith(lines[1], "Couldn't keep a scan to a@example.com in the failed folder: ")) << lines[1];
        EXPECT_TRUE(endsWith(lines[1], ". It stays in the queue and will be tried again; make sure Ferrovane can "
                                       "write to " + failedDir() + "."))
            << lines[1];
        fs::remove_all(failed());
    }
}

// At start: a queued message without its record was never confirmed to its copier. Files
// whose names the spool does not make are somebody's, and stay.
TEST_F(SenderTest, LeftoversInTheQueueAreCleanedAtStart) {
    const std::string orphan = "1700000000000000001-000001", copy = "1700000000000000002-000002",
                      unmoved = "1700000000000000003-000003", whole = "1700000000000000004-000004";
    writeFile(queue() / (orphan + ".eml"), "never acknowledged");
    fs::create_directories(failed());
    writeFile(queue() / (copy + ".eml"), "copy");
    writeFile(failed() / (copy + ".eml"), "copy");
    writeFile(failed() / (copy + ".json"), encodeQueued(queued{{"c@example.com"}, now, 1, "x"}));
    writeFile(queue() / (unmoved + ".eml"), "given up");
    writeFile(failed() / (unmoved + ".json"), encodeQueued(queued{{"u@example.com"}, now, 1, "x"}));
    writeFile(failed() / (unmoved + ".txt"), "Recipients: u@example.com\r\n");
    queueScan(whole, {"w@example.com"}, now);
    const std::vector<std::string> notOurs = {"invoice.eml", "1700000000000000005.eml", "x-000006.eml",
                                              "1700000000000000007-00007.eml", "scan.eml.part", "notes.json.tmp"};
    for (const auto& name : notOurs) writeFile(queue() / name, "put here by a person");

    removeLeftovers();

    std::vector<std::string> left = {whole + ".eml", whole + ".json"};
    left.insert(left.end(), notOurs.begin(), notOurs.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(filesIn(queue()), left);
    EXPECT_EQ(filesIn(failed()), std::vector<std::string>({copy + ".eml", copy + ".json", unmoved + ".eml",
                                                           unmoved + ".json", unmoved + ".txt"}));
    EXPECT_EQ(readFile(failed() / (unmoved + ".eml")), "given up");
    EXPECT_EQ(logLines(),
              std::vector<std::string>(
                  {"Removed " + orphan + ".eml from the queue: the copier was never told it arrived",
                   "Removed " + copy + ".eml from the queue: it was an unfinished copy of a scan that is still in the "
                   "failed folder",
                   "Moved " + unmoved + ".eml from the queue to the failed folder, beside its note"}));
}

// The tick alone brings a retry: no kick after the first, failed, attempt.
TEST_F(SenderTest, TheTickRetriesWithoutAKick) {
    queueScan("1700000000000000001-000001", {"a@example.com"}, now);
    script({graph::graphError(503, "Busy")});
    StopSignal stop;
    std::thread task([&] { sender(stop, std::chrono::milliseconds(200)); });

    EXPECT_TRUE(eventually([&] { return callCount() == 2 && filesIn(queue()).empty(); }));
    EXPECT_FALSE(senderWake().take()) << "nobody kicked";
    stop.close();
    task.join();
}

// While the sign-in is gone, scans that come in wake the sender for nothing: the next attempt
// waits for the tick or a new sign-in, which sends them at once.
TEST_F(SenderTest, ScansComingInWhileSignedOutWaitForANewSignIn) {
    queueScan("1700000000000000001-000001", {"a@example.com"}, now);
    failEveryTime(graph::errSignedOut());
    StopSignal stop;
    std::thread task([&] { sender(stop); });
    ASSERT_TRUE(eventually([&] { return callCount() == 1; }));

    // Each wake-up is taken by the sender before the next scan comes.
    auto wakeAndWaitUntilTaken = [] {
        kick();
        return eventually([] {
            if (!senderWake().take()) return true;
            kick();
            return false;
        });
    };
    for (int i = 2; i <= 4; i++) {
        queueScan(format("17000000000000000%02d-0000%02d", i, i), {"a@example.com"}, now);
        ASSERT_TRUE(wakeAndWaitUntilTaken());
    }
    failEveryTime(Error());
    store::updateConfig([&](store::Config& c) { c.LastRefresh = now; });  // signed in again
    kick();

    EXPECT_TRUE(eventually([&] { return filesIn(queue()).empty(); }));
    EXPECT_EQ(callCount(), 5u) << "one attempt while signed out, then the four scans";
    auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expiredLine), 1) << ::testing::PrintToString(lines);
    stop.close();
    task.join();
}

}  // namespace
}  // namespace ferrovane::relay
