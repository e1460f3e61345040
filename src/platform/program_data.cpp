#include "platform/program_data.h"

#include <mutex>

#include "platform/platform.h"

namespace ferrovane::platform {

namespace {

// The folder a test named, guarded by `mu`.
struct TestProgramData {
    std::mutex mu;
    std::string folder;
};

TestProgramData& testProgramData() {
    static TestProgramData data;
    return data;
}

}  // namespace

void setProgramDataForTest(const std::string& folder) {
    auto& [mu, named] = testProgramData();
    std::lock_guard lock(mu);
    named = folder;
}

std::string detail::programDataForTest() {
    auto& [mu, named] = testProgramData();
    std::lock_guard lock(mu);
    return named;
}

}  // namespace ferrovane::platform
