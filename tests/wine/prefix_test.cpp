// The Wine prefix the other cases run in, made when it is missing or Wine has changed (ctest
// runs this first: the fixture wine_prefix).
#include "wine/wine_fixture.h"

namespace ferrovane::testing::wine {
namespace {

TEST(WinePrefix, ReadyForThisBuild) {
    if (std::string why = whyNotRunnable(); !why.empty()) GTEST_SKIP() << "Ferrovane.exe isn't tested under Wine: " << why;
    ASSERT_EQ(makePrefix(), "");
    endWineServer();
}

}  // namespace
}  // namespace ferrovane::testing::wine
