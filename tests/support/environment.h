#pragma once
// Environment variables for tests, the same on both platforms. On Windows a change reaches both
// the C runtime (getenv, TZ) and the process's environment (GetEnvironmentVariableW, children).

#include <optional>
#include <string>

namespace ferrovane::testing {

// Whether this is a Windows test program running under Wine, which lacks some of Windows.
bool underWine();

void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// Fixes the machine's time zone for the life of one test: `hoursEast` hours east of UTC, no
// daylight saving. Written in the one TZ form that glibc and Windows' C runtime both read.
class LocalZone {
public:
    explicit LocalZone(int hoursEast);
    ~LocalZone();
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace ferrovane::testing
