#pragma once
// Fixes the machine's time zone for the life of one test.

#include <cstdlib>
#include <ctime>
#include <string>

namespace ferrovane::health {

class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old, hadOld_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (hadOld_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::string saved_;
    bool hadOld_ = false;
};

}  // namespace ferrovane::health
