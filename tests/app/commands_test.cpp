#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"

namespace ferrovane::app {
namespace {

TEST(NormalizeArgsTest, TurnsWindowsSwitchesIntoOptions) {
    std::vector<std::string> in{"/quiet", "/port", "587", "/", "/?", "", "-q", "--x", "/a://b", "http://x/y",
                                "//server/share", "quiet/"};
    std::vector<std::string> want{"-quiet", "-port", "587", "/", "-?", "", "-q", "--x", "/a://b", "http://x/y",
                                  "-/server/share", "quiet/"};
    EXPECT_EQ(normalizeArgs(in), want);
    EXPECT_TRUE(normalizeArgs({}).empty());
}

TEST(UsageTest, DescriptionsStartInColumn37) {
    std::istringstream lines(usage());
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        n++;
        if (line.size() <= 36 || line.rfind("  ", 0) != 0) continue;  // title, blank and closing lines
        if (line.find("ferrovane uninstall") != std::string::npos) continue;  // too long: description below
        EXPECT_EQ(line[35], ' ') << line;
        EXPECT_NE(line[36], ' ') << line;
    }
    EXPECT_EQ(n, 15);
    EXPECT_EQ(usage().back(), '\n');
    EXPECT_EQ(usage().find("Ferrovane.exe"), std::string::npos);
}

}  // namespace
}  // namespace ferrovane::app
