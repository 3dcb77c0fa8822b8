// The stamp's time when a reproducible build fixes it: SOURCE_DATE_EPOCH
// read and turned into a UTC calendar time; and the test of a TZ value
// that names no zone file. Pure, no I/O.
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

// True when |text| is a time zone written out as POSIX's TZ rule, which
// the C library reads without a zone file: a standard name (three or more
// letters, or <...> of letters, digits, + and -) and its offset
// ([+-]hh[:mm[:ss]]), then optionally a daylight name, its offset, and the
// rules ",start[/time],end[/time]" (Jn, n or Mm.w.d). "EST5EDT",
// "<+0530>-5:30" and "CET-1CEST,M3.5.0,M10.5.0/3" are; "Europe/Nowhere"
// and "XYZ" are not.
bool is_posix_tz_rule(const char* text);

// True when |text| names UTC (UTC, GMT, UCT, Universal, Zulu, Greenwich,
// GMT0, GMT+0, GMT-0, each also under Etc/): where no zone file of that
// name is installed (a container without tzdata), the C library's fallback
// is UTC, which is what the name means.
bool names_utc(const char* text);

}  // namespace stamptag
