#include "stamp.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

scan_result find_placeholder(int fd, unsigned char* buffer,
                             std::size_t chunk_size) {
  constexpr std::size_t CARRY = STAMP_FIELD_SIZE - 1;
  // |base| is the file offset of buffer[0]; |kept| bytes of the previous
  // chunk sit in front so a field across the boundary is seen whole.
  std::int64_t base = 0;
  std::size_t kept = 0;
  // Advice only: the scan is correct whether or not the kernel takes it.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    const ssize_t got = ::read(fd, buffer + kept, chunk_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {scan_status::read_error, 0};
    }
    if (got == 0) return {scan_status::not_found, 0};
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    const std::size_t hit = find_field(buffer, filled);
    if (hit != NOT_FOUND)
      return {scan_status::found, base + static_cast<std::int64_t>(hit)};
    // The kept bytes were searched already and hold no whole field, so the
    // lowest match is still the first one reported.
    const std::size_t next_kept = filled < CARRY ? filled : CARRY;
    std::memmove(buffer, buffer + filled - next_kept, next_kept);
    base += static_cast<std::int64_t>(filled - next_kept);
    kept = next_kept;
  }
}

int open_for_update(const char* path) {
  // O_NONBLOCK keeps a FIFO or a device from stalling the open; neither is
  // accepted below anyway.
  const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

write_status write_field(int fd, std::int64_t offset,
                         const unsigned char* record) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return write_status::error;
  if (st.st_size < offset ||
      st.st_size - offset < static_cast<std::int64_t>(STAMP_FIELD_SIZE))
    return write_status::no_room;
  std::size_t done = 0;
  while (done < STAMP_FIELD_SIZE) {
    const off_t at = offset + static_cast<std::int64_t>(done);
    const ssize_t put = ::pwrite(fd, record + done, STAMP_FIELD_SIZE - done, at);
    if (put < 0) {
      if (errno == EINTR) continue;
      return write_status::error;
    }
    if (put == 0) return write_status::error;  // no progress: give up
    done += static_cast<std::size_t>(put);
  }
  return write_status::written;
}

}  // namespace stamptag
