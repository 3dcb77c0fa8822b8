// stamptag FILE: overwrites the first "COMPILED ON MM/DD/YY - HH:MM" in
// FILE with the local date and time. Every outcome is one line on standard
// output; the exit status is 0 on every path, so build scripts read the
// lines, not the status.

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "stamp.hpp"

namespace {

// Only the chunk lives here; the tool allocates nothing of its own.
unsigned char scan_buffer[stamptag::scan_buffer_size(
    stamptag::DEFAULT_CHUNK_SIZE)];

// Started with standard output (or input, or error) closed, the target
// file would be opened on that descriptor and our messages would be
// written into it. Fills each closed one with /dev/null; false when that
// fails, and then nothing may be opened.
bool standard_streams_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd != fd) {
      if (null_fd >= 0) ::close(null_fd);
      return false;
    }
  }
  return true;
}

// Returns false when the clock cannot be read or converted.
bool local_now(std::tm* out) {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return false;
  ::tzset();  // localtime_r need not read TZ itself
  return ::localtime_r(&now, out) != nullptr;
}

// The time to stamp: SOURCE_DATE_EPOCH in UTC when a reproducible build
// sets it, so that the stamp does not depend on the builder's zone; else
// the clock in local time. Prints the ERROR line and returns false when
// neither gives a time.
bool stamp_time(std::tm* out) {
  const char* const fixed = std::getenv("SOURCE_DATE_EPOCH");
  if (fixed == nullptr || *fixed == '\0') {
    if (local_now(out)) return true;
    std::printf("ERROR: Unable to read the clock\n");
    return false;
  }
  std::int64_t seconds = 0;
  if (!stamptag::parse_epoch_seconds(fixed, &seconds)) {
    std::printf("ERROR: Invalid SOURCE_DATE_EPOCH %s\n", fixed);
    return false;
  }
  static_assert(sizeof(std::time_t) >= sizeof(seconds), "years up to 9999 need a 64-bit time_t");
  const std::time_t t = seconds;
  if (::gmtime_r(&t, out) == nullptr) {
    std::printf("ERROR: Unable to read the clock\n");
    return false;
  }
  return true;
}

// Runs the scan and the write-back; true when the stamp was written, so the
// caller knows the close still has data to deliver.
bool stamp_file(const char* name, int fd) {
  std::printf("Scanning %s...\n", name);
  const stamptag::scan_result scan = stamptag::find_placeholder(
      fd, scan_buffer, stamptag::DEFAULT_CHUNK_SIZE);
  if (scan.status == stamptag::scan_status::read_error) {
    std::printf("ERROR: Unable to read %s\n", name);
    return false;
  }
  if (scan.status == stamptag::scan_status::not_found) {
    std::printf("Could not find target in %s\n", name);
    return false;
  }
  std::printf("Patching %s at offset %" PRIx64 "\n", name,
              static_cast<std::uint64_t>(scan.offset));
  std::tm when{};
  if (!stamp_time(&when)) return false;
  unsigned char record[stamptag::STAMP_FIELD_SIZE];
  stamptag::format_stamp(when, record);
  if (stamptag::write_field(fd, scan.offset, record) !=
      stamptag::write_status::written) {
    std::printf("ERROR: Unable to write %s\n", name);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!standard_streams_open()) return 0;
  // A reader that has gone away (`stamptag FILE | head -0`) must not kill
  // the run after the stamp is written: a failed write to standard output
  // is just a failed write, unreported like any other.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::printf("USAGE: STAMPTAG filename\n");
    return 0;
  }
  const char* const name = argv[1];
  const int fd = stamptag::open_for_update(name);
  if (fd < 0) {
    std::printf("ERROR: Unable to open %s\n", name);
    return 0;
  }
  const bool wrote = stamp_file(name, fd);
  // A close error (a network file system's deferred write, say) can only
  // lose data we wrote; on the other paths there is nothing it could lose.
  if (::close(fd) != 0 && wrote)
    std::printf("ERROR: Unable to write %s\n", name);
  return 0;
}
