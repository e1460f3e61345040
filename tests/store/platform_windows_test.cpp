// Where the settings live on Windows: in Windows' own ProgramData folder, on every call,
// whatever the variable says (a service's environment may name another folder).
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "store/config.h"
#include "support/environment.h"
#include "support/files.h"

namespace ferrovane::platform {
namespace {

TEST(DataFolder, IsInWindowsOwnProgramDataWhateverTheVariableSays) {
    struct Case {
        const char* programData;  // the variable; null: unset (Windows keeps no empty variables)
        const char* forTest;      // what a test put in place of the system's folder, or ""
        const char* want;
    };
    const Case cases[] = {
        {nullptr, "", "C:\\ProgramData\\Ferrovane"},
        {"C:\\users\\Public", "", "C:\\ProgramData\\Ferrovane"},
        {"D:\\Data", "", "C:\\ProgramData\\Ferrovane"},
        {"D:\\Data", "E:\\Test", "E:\\Test\\Ferrovane"},
        {nullptr, "E:\\Test\\", "E:\\Test\\Ferrovane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.programData ? c.programData : "(unset)") + " | " + c.forTest);
        if (c.programData) {
            testing::setEnv("ProgramData", c.programData);
        } else {
            testing::unsetEnv("ProgramData");
        }
        setProgramDataForTest(c.forTest);
        EXPECT_EQ(dataDir(), c.want);
        EXPECT_EQ(store::dataDir(), c.want);  // computed on each call, never cached
    }
    testing::setProgramData("");
}

}  // namespace
}  // namespace ferrovane::platform
