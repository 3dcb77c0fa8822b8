#include "stamp.hpp"

#include <cstdint>
#include <cstring>

#include "search.hpp"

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

scan_result find_placeholder(file_handle file, unsigned char* buffer,
                             std::size_t chunk_size, std::size_t page_offset) {
  constexpr std::size_t CARRY = STAMP_FIELD_SIZE - 1;
  // The first READ_ALIGNMENT boundary that leaves room for the carry in
  // front of it; scan_buffer_size() leaves room behind it for the chunk.
  const std::uintptr_t room = reinterpret_cast<std::uintptr_t>(buffer + CARRY);
  const std::size_t pad = (READ_ALIGNMENT - room % READ_ALIGNMENT) % READ_ALIGNMENT;
  unsigned char* const reads = buffer + CARRY + pad + page_offset % READ_ALIGNMENT;
  // |base| is the file offset of reads[-kept]; the |kept| bytes there are
  // the previous chunk's tail, so a field across the boundary is seen whole.
  std::int64_t base = 0;
  std::size_t kept = 0;
  for (;;) {
    std::size_t got = 0;
    const read_status status = read_next(file, reads, chunk_size, &got);
    if (status == read_status::error) return {scan_status::read_error, 0};
    if (status == read_status::end) return {scan_status::not_found, 0};
    const unsigned char* const searched = reads - kept;
    const std::size_t filled = kept + got;
    const std::size_t hit = find_field(searched, filled);
    if (hit != NOT_FOUND)
      return {scan_status::found, base + static_cast<std::int64_t>(hit)};
    // The kept bytes were searched already and hold no whole field, so the
    // lowest match is still the first one reported.
    const std::size_t next_kept = filled < CARRY ? filled : CARRY;
    std::memmove(reads - next_kept, searched + filled - next_kept, next_kept);
    base += static_cast<std::int64_t>(filled - next_kept);
    kept = next_kept;
  }
}

bool wait_for_turn(file_handle file, unsigned max_wait_ms) {
  // Short pauses first, as the run ahead usually ends within milliseconds;
  // longer ones after, so a long wait costs few wake-ups.
  unsigned waited = 0;
  unsigned pause = 1;
  for (;;) {
    switch (try_lock_file(file)) {
      case lock_status::locked: return true;
      case lock_status::unsupported: return false;
      case lock_status::busy: break;
    }
    if (waited >= max_wait_ms) return false;
    const unsigned step = pause < max_wait_ms - waited ? pause : max_wait_ms - waited;
    pause_ms(step);
    waited += step;
    if (pause < 64) pause *= 2;
  }
}

namespace {

write_status checked_write(file_handle file, std::int64_t offset, const unsigned char* record) {
  std::int64_t size = 0;
  if (!file_size(file, &size)) return write_status::error;
  if (size < offset || size - offset < static_cast<std::int64_t>(STAMP_FIELD_SIZE))
    return write_status::no_room;
  std::size_t written = 0;
  if (write_at(file, offset, record, STAMP_FIELD_SIZE, &written)) return write_status::written;
  // Cut off partway (a file-size limit, a quota), the field would read
  // neither as the placeholder nor as a stamp, and no later run could
  // stamp it: put back what was overwritten, as far as the system lets.
  std::size_t restored = 0;
  if (written > 0)
    (void)write_at(file, offset, reinterpret_cast<const unsigned char*>(PLACEHOLDER_TEXT), written,
                   &restored);
  return write_status::error;
}

}  // namespace

write_status write_field(file_handle file, std::int64_t offset,
                         const unsigned char* record) {
  // Held, the size stays as checked until the write is done: a file cut
  // short in between is cut after the write, never extended by it.
  const bool held = hold_file_size(file);
  const write_status status = checked_write(file, offset, record);
  if (held) release_file_size(file);
  return status;
}

}  // namespace stamptag
