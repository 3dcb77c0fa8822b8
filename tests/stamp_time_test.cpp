#include "stamp_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace stamptag {
namespace {

TEST(UtcFromEpochTest, ConvertsAcrossTheWholeRange) {
  const struct {
    std::int64_t seconds;
    int year, month, day, hour, minute, second, weekday, yday;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},                // the epoch, a Thursday
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},      // a leap day of a 400-year leap
      {1700000000, 2023, 11, 14, 22, 13, 20, 2, 317},
      {4107542399, 2100, 2, 28, 23, 59, 59, 0, 58},  // 2100 is no leap year
      {4107542400, 2100, 3, 1, 0, 0, 0, 1, 59},
      {253402300799, 9999, 12, 31, 23, 59, 59, 5, 364},  // the last second allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::tm t = utc_from_epoch_seconds(c.seconds);
    EXPECT_EQ(t.tm_year + 1900, c.year);
    EXPECT_EQ(t.tm_mon + 1, c.month);
    EXPECT_EQ(t.tm_mday, c.day);
    EXPECT_EQ(t.tm_hour, c.hour);
    EXPECT_EQ(t.tm_min, c.minute);
    EXPECT_EQ(t.tm_sec, c.second);
    EXPECT_EQ(t.tm_wday, c.weekday);
    EXPECT_EQ(t.tm_yday, c.yday);
  }
#if !defined(_WIN32)
  // Against the C library, every 997,000-odd seconds up to year 9999. The
  // build gives time_t 64 bits everywhere; were it narrower, the reference
  // would be compared on values it had cut short.
  static_assert(sizeof(std::time_t) >= 8, "a time_t that ends in 2038");
  for (std::int64_t s = 0; s <= MAX_EPOCH_SECONDS; s += 997'331) {
    const std::time_t tt = s;
    std::tm want{};
    ASSERT_NE(::gmtime_r(&tt, &want), nullptr);
    const std::tm got = utc_from_epoch_seconds(s);
    ASSERT_TRUE(got.tm_year == want.tm_year && got.tm_mon == want.tm_mon &&
                got.tm_mday == want.tm_mday && got.tm_hour == want.tm_hour &&
                got.tm_min == want.tm_min && got.tm_sec == want.tm_sec &&
                got.tm_wday == want.tm_wday && got.tm_yday == want.tm_yday)
        << s;
  }
#endif
}

}  // namespace
}  // namespace stamptag

namespace stamptag {
namespace {

// TZ values the C library reads without a zone file, and values it cannot
// read at all (where it would fall back to UTC without a word).
TEST(PosixTzRuleTest, RulesWrittenOutAndValuesThatAreNone) {
  const struct {
    const char* tz;
    bool rule;
  } cases[] = {
      {"EST5EDT", true},
      {"UTC0", true},
      {"IST-5:30", true},
      {"<+0530>-5:30", true},
      {"<-03>3", true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true},
      {"EST+5EDT+4,M3.2.0/2,M11.1.0/2", true},
      {"NZST-12NZDT,J60/2:00:00,300/3", true},
      {"AAA-24:59:59", true},
      {"PST8PDT7", true},
      {"Europe/Nowhere", false},
      {"XYZ", false},      // a name, no offset
      {"UT0", false},      // a name of two letters
      {"EST25", false},    // hours past 24
      {"EST5EDT,M3.2", false},
      {"EST5EDT,M3.2.0", false},  // one rule of two
      {"EST5EDT,M13.1.0,M11.1.0", false},
      {"EST5EDT,M3.2.0,M11.1.0/", false},
      {"<+05", false},
      {"EST5 ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(is_posix_tz_rule(c.tz), c.rule);
  }
}

TEST(PosixTzRuleTest, NamesOfUtc) {
  for (const char* utc : {"UTC", "GMT", "Etc/UTC", "Etc/GMT-0", "Zulu", "Universal", "GMT0"})
    EXPECT_TRUE(names_utc(utc)) << utc;
  for (const char* other : {"UT", "UTCX", "Etc/", "Europe/London", "utc", "Etc/GMT+1", ""})
    EXPECT_FALSE(names_utc(other)) << other;
}

}  // namespace
}  // namespace stamptag
