#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "platform/platform.h"

namespace ferrovane::platform {
namespace {

TEST(LocalIPsTest, OnlyPrivateDottedQuadsHere) {
    for (const auto& a : localIPs()) {
        SCOPED_TRACE(a);
        EXPECT_TRUE(startsWith(a, "10.") || startsWith(a, "172.") || startsWith(a, "192.168."));
        EXPECT_EQ(a.find('/'), std::string::npos);
    }
}

}  // namespace
}  // namespace ferrovane::platform
