#include "common/time.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include "common/text.h"

namespace ferrovane {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::mutex clockMu;
std::function<Time()> testClock;

Time realNow() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    int64_t seconds = floorDiv(nanos, 1000000000);
    return Time::fromUnix(seconds, nanos - seconds * 1000000000, localOffsetAt(seconds));
}

// std::localtime and std::gmtime share one buffer of the C library's: one call at a time.
std::mutex calendarMu;

// Seconds from 1970 to the calendar time in `parts`, read as if it were UTC.
int64_t secondsOf(const tm& parts) {
    return daysFromCivil(parts.tm_year + 1900LL, parts.tm_mon + 1, parts.tm_mday) * 86400 + parts.tm_hour * 3600 +
           parts.tm_min * 60 + parts.tm_sec;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

int daysIn(int64_t year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

int localOffsetAt(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    // The local calendar time minus the UTC one, with the standard calls alone, so it is the
    // same on every system.
    std::lock_guard lock(calendarMu);
    const tm* local = std::localtime(&t);
    if (local == nullptr) return 0;
    int64_t localSeconds = secondsOf(*local);
    const tm* utc = std::gmtime(&t);
    if (utc == nullptr) return 0;
    return static_cast<int>(localSeconds - secondsOf(*utc));
}

void setClock(std::function<Time()> clock) {
    std::lock_guard lock(clockMu);
    testClock = std::move(clock);
}

Time Time::now() {
    {
        std::lock_guard lock(clockMu);
        if (testClock) return testClock();
    }
    return realNow();
}

Time Time::fromUnix(int64_t seconds, int64_t nanoseconds, int offsetSeconds) {
    Time t;
    t.seconds_ = seconds + floorDiv(nanoseconds, 1000000000);
    t.nanos_ = static_cast<int32_t>(nanoseconds - floorDiv(nanoseconds, 1000000000) * 1000000000);
    t.offset_ = offsetSeconds;
    return t;
}

Time Time::fromCivil(const CivilTime& c, int offsetSeconds) {
    int64_t days = daysFromCivil(c.year, c.month, c.day);
    int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offsetSeconds;
    return fromUnix(secs, c.nanosecond, offsetSeconds);
}

Time addYears(const Time& t, int years) {
    CivilTime c = t.utc().civil();
    c.year += years;
    return Time::fromCivil(c, 0);
}

Time Time::local() const {
    if (isZero()) return *this;
    return withOffset(localOffsetAt(seconds_));
}

Time Time::withOffset(int offsetSeconds) const {
    Time t = *this;
    t.offset_ = offsetSeconds;
    return t;
}

CivilTime Time::civil() const {
    CivilTime c;
    int64_t secs = seconds_ + offset_;
    int64_t days = floorDiv(secs, 86400);
    int64_t rest = secs - days * 86400;
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    c.nanosecond = nanos_;
    c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    return c;
}

std::string Time::rfc3339() const {
    CivilTime c = civil();
    std::string out = format("%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                             c.hour, c.minute, c.second);
    if (c.nanosecond != 0) {
        std::string frac = format("%09d", c.nanosecond);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    if (offset_ == 0) {
        out += "Z";
    } else {
        int off = offset_ < 0 ? -offset_ : offset_;
        out += format("%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    }
    return out;
}

std::string Time::dateTime() const {
    CivilTime c = civil();
    return format("%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day, c.hour,
                  c.minute, c.second);
}

std::string Time::rfc5322() const {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    CivilTime c = civil();
    int off = offset_ < 0 ? -offset_ : offset_;
    return format("%s, %02d %s %04lld %02d:%02d:%02d %c%02d%02d", days[c.weekday], c.day, months[c.month - 1],
                  static_cast<long long>(c.year), c.hour, c.minute, c.second, offset_ < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
}

Time Time::add(Duration d) const {
    return fromUnix(seconds_, static_cast<int64_t>(nanos_) + d.count(), offset_);
}

Duration Time::since(const Time& earlier) const {
    return Duration((seconds_ - earlier.seconds_) * 1000000000 + (nanos_ - earlier.nanos_));
}

Result<Time> Time::parseRFC3339(std::string_view s) {
    auto bad = [&] { return fail(format("parsing time %s: not an RFC 3339 time", quote(s).c_str())); };
    CivilTime c;
    int year = 0;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, c.month) || s[7] != '-' ||
        !digits(s, 8, 2, c.day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, c.hour) || s[13] != ':' ||
        !digits(s, 14, 2, c.minute) || s[16] != ':' || !digits(s, 17, 2, c.second)) {
        return bad();
    }
    c.year = year;
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysIn(c.year, c.month) || c.hour > 23 ||
        c.minute > 59 || c.second > 59) {
        return bad();
    }
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        pos++;
        size_t start = pos;
        int64_t nanos = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
            pos++;
        }
        if (pos == start) return bad();
        for (size_t n = pos - start; n < 9; n++) nanos *= 10;
        c.nanosecond = static_cast<int>(nanos);
    }
    int offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        pos++;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int hh = 0, mm = 0;
        if (!digits(s, pos + 1, 2, hh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, mm) ||
            hh > 23 || mm > 59) {
            return bad();
        }
        offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    return fromCivil(c, offset);
}

}  // namespace ferrovane
