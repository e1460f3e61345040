/*
 * Checks that a missing or empty computer name turns into "this PC" while a given one passes
 * through unchanged.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace ferrovane::platform {
namespace {

TEST(HostnameTest, FallsBackToThisPC) {
    EXPECT_EQ(hostnameFrom(std::nullopt), "this PC");
    EXPECT_EQ(hostnameFrom(std::string()), "this PC");
    EXPECT_EQ(hostnameFrom(std::string("OFFICE-PC")), "OFFICE-PC");
    EXPECT_FALSE(hostname().empty());
}

}  // namespace
}  // namespace ferrovane::platform
