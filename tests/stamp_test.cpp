#include "stamp.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace stamptag {
namespace {

std::tm make_tm(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 42;  // seconds are not part of the stamp
  return tm;
}

struct stamp_case {
  const char* what;
  std::tm time;
  const char* field;
};

TEST(FormatStampTest, ComposesTheFieldForEachTime) {
  const stamp_case cases[] = {
      // midnight boundary, year 2000 as "00"
      {"new year 2000", make_tm(2000, 1, 1, 0, 5), "COMPILED ON 01/01/00 - 00:05"},
      // the last minute of a year, every field at its maximum
      {"end of 1999", make_tm(1999, 12, 31, 23, 59), "COMPILED ON 12/31/99 - 23:59"},
      // a year past 2000 still gives two digits
      {"2024", make_tm(2024, 2, 29, 9, 7), "COMPILED ON 02/29/24 - 09:07"},
      // the example stamp
      {"1991", make_tm(1991, 7, 4, 14, 5), "COMPILED ON 07/04/91 - 14:05"},
      // a century year past 2099
      {"2100", make_tm(2100, 10, 10, 10, 10), "COMPILED ON 10/10/00 - 10:10"},
  };
  for (const stamp_case& c : cases) {
    unsigned char record[STAMP_FIELD_SIZE + 4];
    std::memset(record, '#', sizeof record);
    format_stamp(c.time, record);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record), STAMP_FIELD_SIZE),
              c.field)
        << c.what;
    // Nothing, not even a terminator, lands past the field.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + STAMP_FIELD_SIZE, 4),
              "####")
        << c.what;
    EXPECT_FALSE(is_placeholder(record)) << c.what;
  }
}

TEST(IsPlaceholderTest, AcceptsOnlyTheExactText) {
  const auto* exact = reinterpret_cast<const unsigned char*>(PLACEHOLDER_TEXT);
  EXPECT_TRUE(is_placeholder(exact));
  for (std::size_t i = 0; i < STAMP_FIELD_SIZE; ++i) {
    unsigned char record[STAMP_FIELD_SIZE];
    std::memcpy(record, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE);
    record[i] ^= 0x01;  // any one byte off
    EXPECT_FALSE(is_placeholder(record)) << "byte " << i << " changed";
    std::memcpy(record, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE);
    if (record[i] >= 'A' && record[i] <= 'Z') {
      record[i] = static_cast<unsigned char>(record[i] + ('a' - 'A'));
      EXPECT_FALSE(is_placeholder(record)) << "byte " << i << " lower case";
    }
  }
}

}  // namespace
}  // namespace stamptag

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
