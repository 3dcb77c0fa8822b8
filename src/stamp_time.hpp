// The stamp's time when a reproducible build fixes it: SOURCE_DATE_EPOCH
// read and turned into a UTC calendar time. Pure arithmetic, no I/O.
#pragma once

#include <cstdint>
#include <ctime>

namespace stamptag {

// The latest instant a reproducible build may fix: 9999-12-31 23:59:59 UTC.
inline constexpr std::int64_t MAX_EPOCH_SECONDS = 253402300799;

// Reads |text| as seconds since 1970-01-01 00:00:00 UTC, as the
// SOURCE_DATE_EPOCH convention writes them: one or more ASCII digits and
// nothing else, 0 to MAX_EPOCH_SECONDS. False for anything else (signs,
// spaces, other bases, fractions, overflow), and |seconds| is then unset.
bool parse_epoch_seconds(const char* text, std::int64_t* seconds);

// The UTC calendar time |seconds| (0 to MAX_EPOCH_SECONDS) after
// 1970-01-01 00:00:00 UTC: year, month, day, hour, minute, second, weekday
// and day of the year. Pure arithmetic, the same on every platform (the C
// runtimes' own conversions stop short of year 9999 on some).
std::tm utc_from_epoch_seconds(std::int64_t seconds);

}  // namespace stamptag
