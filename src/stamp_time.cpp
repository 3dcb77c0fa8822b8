#include "stamp_time.hpp"

#include <cstdint>

namespace stamptag {

bool parse_epoch_seconds(const char* text, std::int64_t* seconds) {
  if (*text == '\0') return false;
  std::int64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Checked before it can overflow: a long run of digits stops here.
    value = value * 10 + (*p - '0');
    if (value > MAX_EPOCH_SECONDS) return false;
  }
  *seconds = value;
  return true;
}

std::tm utc_from_epoch_seconds(std::int64_t seconds) {
  constexpr std::int64_t DAY = 86400;
  const std::int64_t days = seconds / DAY;
  const std::int64_t rest = seconds % DAY;
  // Days to a proleptic Gregorian date, counting in 400-year eras from
  // 0000-03-01 so that the leap day ends each year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t mday = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;  // 1 to 12
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int BEFORE_MONTH[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  std::tm t{};
  t.tm_sec = static_cast<int>(rest % 60);
  t.tm_min = static_cast<int>(rest / 60 % 60);
  t.tm_hour = static_cast<int>(rest / 3600);
  t.tm_mday = static_cast<int>(mday);
  t.tm_mon = static_cast<int>(month - 1);
  t.tm_year = static_cast<int>(year - 1900);
  t.tm_wday = static_cast<int>((days + 4) % 7);  // 1970-01-01 was a Thursday
  t.tm_yday = BEFORE_MONTH[month - 1] + static_cast<int>(mday) - 1 + (leap && month > 2 ? 1 : 0);
  return t;
}

}  // namespace stamptag
