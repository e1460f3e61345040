#pragma once
// The sender's tests: a data folder with a queue, a fixed clock, a scripted `send` and a
// recording event sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/time.h"
#include "graph/send.h"
#include "relay/failed_folder.h"
#include "relay/sender.h"
#include "relay/spool.h"
#include "store/config.h"
#include "store/log.h"
#include "support/files.h"

namespace ferrovane::relay {

struct sentCall {
    size_t size;
    std::vector<std::string> rcpts;
};

struct eventRecord {
    std::string level;
    int id;
    std::string text;
};

// A data folder with a queue, a fixed clock, a scripted `send` and a recording event sink.
class SenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        store::resetConfigForTest();
        store::resetLogForTest();
        store::loadConfig();
        now = Time::fromUnix(1700000000, 250000000, localOffsetAt(1700000000));
        setClock([this] {
            std::lock_guard lock(mu);
            return now;
        });
        graph::setSendForTest([this](const std::string& message, const std::vector<std::string>& rcpts) {
            std::lock_guard lock(mu);
            calls.push_back({message.size(), rcpts});
            if (replies.empty()) return always;
            Error reply = replies.front();
            replies.pop_front();
            return reply;
        });
        store::setEventSink([this](const std::string& level, int id, const std::string& text) {
            std::lock_guard lock(mu);
            events.push_back({level, id, text});
        });
        // Nothing left over from the process's start.
        senderWake().take();
        monitorWake().take();
    }

    void TearDown() override {
        graph::setSendForTest({});
        store::setEventSink({});
        setClock({});
    }

    std::filesystem::path queue() const { return queueDir(); }
    std::filesystem::path failed() const { return failedDir(); }

    // Puts a scan in the queue the way enqueue leaves it: message first, then its record.
    void queueScan(const std::string& name, std::vector<std::string> rcpts, Time received, int64_t tries = 0,
                   std::string message = "Subject: scan\r\n\r\nbody\r\n") {
        testing::writeFile(queue() / (name + ".eml"), message);
        queued record;
        record.Rcpts = std::move(rcpts);
        record.Received = received;
        record.Tries = tries;
        testing::writeFile(queue() / (name + ".json"), encodeQueued(record));
    }

    static queued readRecord(const std::filesystem::path& path) {
        auto record = decodeQueued(testing::readFile(path));
        EXPECT_TRUE(record.has_value()) << path;
        return record.value_or(queued{});
    }

    // Every file name in a folder, sorted.
    static std::vector<std::string> filesIn(const std::filesystem::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The activity log, oldest line first.
    static std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        auto recent = store::recentEvents();
        for (auto it = recent.rbegin(); it != recent.rend(); ++it) lines.push_back(it->Text);
        return lines;
    }

    void script(std::initializer_list<Error> list) {
        std::lock_guard lock(mu);
        replies.assign(list.begin(), list.end());
    }
    void failEveryTime(Error err) {
        std::lock_guard lock(mu);
        always = std::move(err);
    }
    size_t callCount() {
        std::lock_guard lock(mu);
        return calls.size();
    }
    void advance(Duration d) {
        std::lock_guard lock(mu);
        now = now.add(d);
    }

    testing::DataFolder data;
    std::mutex mu;
    Time now;
    std::deque<Error> replies;
    Error always;  // the reply once the script has run out; empty = delivered
    std::vector<sentCall> calls;
    std::vector<eventRecord> events;
};

}  // namespace ferrovane::relay
