/*
 * Prepares an owner-only queue folder before each test and lets a test freeze the clock, which
 * stays frozen until teardown. The failed folder is left for tests to create.
 */
#pragma once
// The spool's tests: a data folder with a queue, and the clock set back afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/time.h"
#include "relay/spool.h"
#include "support/files.h"

namespace ferrovane::relay {

inline std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty set instead of an exception. The set
    // sorts the names, so a pair's .eml comes before its .json.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(queue());
        std::filesystem::permissions(queue(), std::filesystem::perms::owner_all);
    }
    void TearDown() override { setClock(nullptr); }

    std::filesystem::path queue() const { return data_.data() / "queue"; }
    std::filesystem::path failed() const { return data_.data() / "failed"; }
    void fixClock(const Time& t) {
        setClock([t] { return t; });
    }

    testing::DataFolder data_;
};

}  // namespace ferrovane::relay
