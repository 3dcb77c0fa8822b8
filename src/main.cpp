// stamptag FILE: overwrites the first "COMPILED ON MM/DD/YY - HH:MM" in
// FILE with the local date and time. Every outcome is one line on standard
// output; the exit status is 0 on every path, so build scripts read the
// lines, not the status.

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "platform.hpp"
#include "field.hpp"
#include "scan.hpp"
#include "stamp_time.hpp"
#include "write_back.hpp"

namespace {

using namespace stamptag;

// Only the chunk lives here; the tool allocates nothing of its own.
unsigned char scan_buffer[scan_buffer_size(DEFAULT_CHUNK_SIZE)];

// The time to stamp: SOURCE_DATE_EPOCH in UTC when a reproducible build
// sets it, so that the stamp does not depend on the builder's zone; else
// the clock in local time. Prints the ERROR line and returns false when
// neither gives a time.
bool stamp_time(std::tm* out) {
  const char* const fixed = environment_value("SOURCE_DATE_EPOCH");
  if (fixed == nullptr || *fixed == '\0') {
    if (local_now(out)) return true;
    std::printf("ERROR: Unable to read the clock\n");
    return false;
  }
  std::int64_t seconds = 0;
  if (!parse_epoch_seconds(fixed, &seconds)) {
    std::printf("ERROR: Invalid SOURCE_DATE_EPOCH %s\n", fixed);
    return false;
  }
  *out = utc_from_epoch_seconds(seconds);
  return true;
}

// Runs the scan and the write-back; true when the stamp was written, so the
// caller knows the close still has data to deliver.
bool stamp_file(const char* name, file_handle file) {
  std::printf("Scanning %s...\n", name);
  // Runs on one file take turns, so that each stamps a placeholder of its
  // own; past the bound, the run goes on unguarded rather than hang.
  (void)wait_for_turn(file, LOCK_WAIT_MS);
  const scan_result scan = find_placeholder(file, scan_buffer, DEFAULT_CHUNK_SIZE);
  if (scan.status == scan_status::read_error) {
    std::printf("ERROR: Unable to read %s\n", name);
    return false;
  }
  if (scan.status == scan_status::not_found) {
    std::printf("Could not find target in %s\n", name);
    return false;
  }
  std::printf("Patching %s at offset %" PRIx64 "\n", name,
              static_cast<std::uint64_t>(scan.offset));
  std::tm when{};
  if (!stamp_time(&when)) return false;
  unsigned char record[STAMP_FIELD_SIZE];
  format_stamp(when, record);
  if (write_field(file, scan.offset, record) != write_status::written) {
    std::printf("ERROR: Unable to write %s\n", name);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!start_up()) return 0;
  char** const args = utf8_arguments(&argc, argv);
  if (argc != 2) {
    std::printf("USAGE: STAMPTAG filename\n");
    return 0;
  }
  const char* const name = args[1];
  file_handle file{};
  if (!open_for_update(name, &file)) {
    std::printf("ERROR: Unable to open %s\n", name);
    return 0;
  }
  const bool wrote = stamp_file(name, file);
  // A close error (a network file system's deferred write, say) can only
  // lose data we wrote; on the other paths there is nothing it could lose.
  if (!close_file(file) && wrote) std::printf("ERROR: Unable to write %s\n", name);
  return 0;
}
