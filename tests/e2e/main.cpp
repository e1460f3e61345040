// The black-box tests run in a private network namespace: each test case is its own
// process (ctest runs them one by one), so the fixed ports 25, 587, 2525 and 2526 never clash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/netns.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (!listing) {
        std::string problem = ferrovane::testing::enterPrivateNetwork();
        if (!problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
