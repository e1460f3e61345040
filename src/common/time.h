#pragma once
// `Time`: an instant with nanoseconds plus the UTC offset it was made or read with.
// The default value is the zero time, written "0001-01-01T00:00:00Z".

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ferrovane {

using Duration = std::chrono::nanoseconds;

// A date and time of day as read off a calendar in some offset.
struct CivilTime {
    int64_t year = 1;
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int nanosecond = 0;
    int weekday = 1;  // 0 = Sunday
};

class Time {
public:
    Time() = default;  // the zero time

    // An instant given as seconds and nanoseconds since 1970-01-01 UTC, shown in `offsetSeconds`.
    static Time fromUnix(int64_t seconds, int64_t nanoseconds = 0, int offsetSeconds = 0);
    static Time fromCivil(const CivilTime& civil, int offsetSeconds);
    // The current time in the local offset (through the clock that tests may replace).
    static Time now();
    static Result<Time> parseRFC3339(std::string_view text);

    bool isZero() const { return seconds_ == zeroSeconds && nanos_ == 0; }
    int64_t unixSeconds() const { return seconds_; }
    int64_t unixNanos() const { return seconds_ * 1000000000 + nanos_; }
    int nanosecond() const { return nanos_; }
    int offset() const { return offset_; }

    Time utc() const { return withOffset(0); }
    Time local() const;  // the same instant in the machine's offset at that instant
    Time withOffset(int offsetSeconds) const;
    CivilTime civil() const;  // read in this time's own offset

    // RFC 3339 with as many fraction digits as needed and "Z" for UTC.
    std::string rfc3339() const;
    // "YYYY-MM-DD HH:MM:SS" in this time's own offset.
    std::string dateTime() const;
    // RFC 5322: "Mon, 02 Jan 2006 15:04:05 -0700".
    std::string rfc5322() const;

    Time add(Duration d) const;
    Duration since(const Time& earlier) const;

    friend bool operator==(const Time& a, const Time& b) { return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_; }
    friend bool operator<(const Time& a, const Time& b) {
        return a.seconds_ != b.seconds_ ? a.seconds_ < b.seconds_ : a.nanos_ < b.nanos_;
    }
    friend bool operator>(const Time& a, const Time& b) { return b < a; }
    friend bool operator<=(const Time& a, const Time& b) { return !(b < a); }
    friend bool operator>=(const Time& a, const Time& b) { return !(a < b); }

    static constexpr int64_t zeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

private:
    int64_t seconds_ = zeroSeconds;
    int32_t nanos_ = 0;
    int32_t offset_ = 0;
};

// The same moment `years` calendar years on, in UTC (29 February becomes 1 March).
Time addYears(const Time& t, int years);

// The machine's UTC offset in seconds at the given Unix second.
int localOffsetAt(int64_t unixSeconds);

// The clock behind Time::now(); tests replace it, an empty function restores the real one.
void setClock(std::function<Time()> clock);

}  // namespace ferrovane
