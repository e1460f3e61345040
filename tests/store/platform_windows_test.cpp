// Where the settings live on Windows: the data folder follows ProgramData on every call.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "store/config.h"
#include "support/environment.h"

namespace ferrovane::platform {
namespace {

TEST(DataFolder, FollowsProgramDataOrFallsBackToCProgramData) {
    struct Case {
        const char* programData;  // null: unset (Windows keeps no empty variables)
        const char* want;
    };
    const Case cases[] = {
        {nullptr, "C:\\ProgramData\\Ferrovane"},
        {"D:\\Data", "D:\\Data\\Ferrovane"},
        {"D:\\Data\\", "D:\\Data\\Ferrovane"},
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

}  // namespace
}  // namespace ferrovane::platform
