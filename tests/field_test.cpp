#include "field.hpp"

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

