#include "field.hpp"

#include <cstring>

namespace stamptag {

bool is_placeholder(const unsigned char* record) {
  return std::memcmp(record, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE) == 0;
}

namespace {

// Two decimal digits of |value| mod 100; the modulo keeps the field at its
// width for any input, and is the year's intended reduction.
void put_two_digits(unsigned char* out, int value) {
  value %= 100;
  if (value < 0) value += 100;
  out[0] = static_cast<unsigned char>('0' + value / 10);
  out[1] = static_cast<unsigned char>('0' + value % 10);
}

}  // namespace

void format_stamp(const std::tm& local, unsigned char* record) {
  std::memcpy(record, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE);
  put_two_digits(record + 12, local.tm_mon + 1);
  put_two_digits(record + 15, local.tm_mday);
  // tm_year counts from 1900: the calendar year's last two digits.
  put_two_digits(record + 18, (local.tm_year + 1900) % 100);
  put_two_digits(record + 23, local.tm_hour);
  put_two_digits(record + 26, local.tm_min);
}

}  // namespace stamptag
