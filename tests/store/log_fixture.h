#pragma once
// The activity log's tests: a data folder, a fixed clock and a fixed zone.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/time.h"
#include "support/environment.h"
#include "support/files.h"

namespace ferrovane::store {

// 2026-03-07T09:05:00Z, which is 10:05:00 in the zone the tests run in.
inline const Time fixedTime = Time::fromUnix(1772874300, 250000000, 0);
inline constexpr const char* stamp = "2026-03-07 10:05:00  ";
inline constexpr size_t stampSize = 21;

class ActivityLog : public ::testing::Test {
protected:
    void SetUp() override {
        setClock([] { return fixedTime; });
        std::filesystem::create_directories(folder.data());
    }
    void TearDown() override { setClock(nullptr); }

    std::filesystem::path logFile() const { return folder.data() / "log.txt"; }
    std::filesystem::path oldFile() const { return folder.data() / "log.old.txt"; }

    testing::LocalZone zone{1};  // one hour east of UTC, no summer time
    testing::DataFolder folder;
};

}  // namespace ferrovane::store
