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
