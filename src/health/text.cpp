#include "health/text.h"

#include "common/text.h"

namespace ferrovane::health {

namespace {
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string when(const Time& t) {
    CivilTime c = t.local().civil();
    return format("%s %d %02d:%02d", months[c.month - 1], c.day, c.hour, c.minute);
}

std::string day(const Time& t) {
    CivilTime c = t.local().civil();
    return format("%s %d %lld", months[c.month - 1], c.day, static_cast<long long>(c.year));
}

std::string scans(int64_t count) {
    if (count == 1) return "1 scan";
    return format("%lld scans", static_cast<long long>(count));
}

}  // namespace ferrovane::health
