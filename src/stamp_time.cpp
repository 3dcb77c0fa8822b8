#include "stamp_time.hpp"

#include <cstdint>

namespace stamptag {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads 1 to |most| digits at |*p| no greater than |limit|; moves past them.
bool number(const char** p, int most, int limit) {
  int value = 0, digits = 0;
  while (digits < most && is_digit(**p)) {
    value = value * 10 + (**p - '0');
    ++*p;
    ++digits;
  }
  return digits > 0 && value <= limit;
}

// Moves past |c| at |*p|; false, not moving, for anything else (the end
// of the text included).
bool expect(const char** p, char c) {
  if (**p != c) return false;
  ++*p;
  return true;
}

// A zone's name: three or more letters, or <...> of three or more letters,
// digits, '+' and '-'.
bool zone_name(const char** p) {
  int length = 0;
  if (**p == '<') {
    ++*p;
    for (; is_letter(**p) || is_digit(**p) || **p == '+' || **p == '-'; ++*p) ++length;
    return expect(p, '>') && length >= 3;
  }
  for (; is_letter(**p); ++*p) ++length;
  return length >= 3;
}

// [+-]hh[:mm[:ss]], hours up to |hours|.
bool zone_offset(const char** p, int hours) {
  if (**p == '+' || **p == '-') ++*p;
  if (!number(p, hours > 99 ? 3 : 2, hours)) return false;
  for (int part = 0; part < 2 && **p == ':'; ++part) {
    ++*p;
    if (!number(p, 2, 59)) return false;
  }
  return true;
}

// Jn (1 to 365), n (0 to 365) or Mm.w.d, then an optional /time.
bool change_rule(const char** p) {
  if (**p == 'J') {
    ++*p;
    if (!number(p, 3, 365)) return false;
  } else if (**p == 'M') {
    ++*p;
    if (!number(p, 2, 12) || !expect(p, '.') || !number(p, 1, 5) || !expect(p, '.') || !number(p, 1, 6))
      return false;
  } else if (!number(p, 3, 365)) {
    return false;
  }
  return !expect(p, '/') || zone_offset(p, 167);
}

}  // namespace

bool names_utc(const char* text) {
  const char* name = text;
  if (name[0] == 'E' && name[1] == 't' && name[2] == 'c' && name[3] == '/') name += 4;
  const char* const UTC_NAMES[] = {"UTC", "GMT", "UCT", "Universal", "Zulu", "Greenwich", "GMT0", "GMT+0", "GMT-0"};
  for (const char* utc : UTC_NAMES) {
    const char *a = name, *b = utc;
    while (*a != '\0' && *a == *b) {
      ++a;
      ++b;
    }
    if (*a == '\0' && *b == '\0') return true;
  }
  return false;
}

bool is_posix_tz_rule(const char* text) {
  const char* p = text;
  if (!zone_name(&p) || !zone_offset(&p, 24)) return false;
  if (*p == '\0') return true;
  if (!zone_name(&p)) return false;
  if (*p != '\0' && *p != ',' && !zone_offset(&p, 24)) return false;
  if (*p == '\0') return true;
  if (!expect(&p, ',') || !change_rule(&p) || !expect(&p, ',') || !change_rule(&p)) return false;
  return *p == '\0';
}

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
