// Where the data folder is on Linux, and the computer's name as Linux keeps it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/platform.h"
#include "store/config.h"
#include "support/environment.h"

namespace ferrovane::platform {
namespace {

TEST(DataFolder, FollowsProgramDataOrFallsBackToVarLib) {
    struct Case {
        const char* programData;  // null: unset
        const char* want;
    };
    const Case cases[] = {
        {nullptr, "/var/lib/ferrovane"},
        {"", "/var/lib/ferrovane"},
        {"/srv/data", "/srv/data/ferrovane"},
        {"/srv/data/", "/srv/data/ferrovane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.programData ? c.programData : "(unset)");
        if (c.programData) {
            testing::setEnv("ProgramData", c.programData);
        } else {
            testing::unsetEnv("ProgramData");
        }
        EXPECT_EQ(dataDir(), c.want);
        EXPECT_EQ(store::dataDir(), c.want);  // computed on each call, never cached
    }
}

TEST(ComputerName, IsTheHostName) {
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    auto got = computerName();
    if (name[0] == '\0') {
        EXPECT_FALSE(got);
    } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, name);
    }
}

}  // namespace
}  // namespace ferrovane::platform
