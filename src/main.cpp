// stamptag FILE: overwrites the first "COMPILED ON MM/DD/YY - HH:MM" in
// FILE with the local date and time. Every outcome is one line on standard
// output; the exit status is 0 on every path, so build scripts read the
// lines, not the status.

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform.hpp"
#include "field.hpp"
#include "scan.hpp"
#include "stamp_time.hpp"
#include "write_back.hpp"

namespace {

using namespace stamptag;

// Only the chunks live here, the caller's and the scan helper's; the tool
// allocates nothing of its own. The helper's pages stay untouched on
// files too small for it.
unsigned char scan_buffer[scan_buffer_size(DEFAULT_CHUNK_SIZE)];
unsigned char helper_buffer[scan_buffer_size(DEFAULT_CHUNK_SIZE)];

// Prints one message and hands it on at once: a build log shows each
// stage as it happens (a run that waits for its turn has said what it
// waits on), and a run killed later has said what it did.
#if defined(__MINGW_PRINTF_FORMAT)
#define STAMPTAG_PRINTF_LIKE __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
#define STAMPTAG_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define STAMPTAG_PRINTF_LIKE
#endif
// Every format a literal, checked against its arguments where the
// compiler checks them.
STAMPTAG_PRINTF_LIKE void say(const char* format, ...);
void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// The time a reproducible build fixes, read before the file is touched.
struct fixed_time {
  bool set;              // SOURCE_DATE_EPOCH is set and not empty
  std::int64_t seconds;  // when set
};

// Reads SOURCE_DATE_EPOCH; prints the ERROR line and returns false when
// it is set to something that is no time.
bool read_fixed_time(fixed_time* out) {
  const char* const fixed = environment_value("SOURCE_DATE_EPOCH");
  out->set = fixed != nullptr && *fixed != '\0';
  out->seconds = 0;
  if (out->set && !parse_epoch_seconds(fixed, &out->seconds)) {
    say("ERROR: Invalid SOURCE_DATE_EPOCH %s\n", fixed);
    return false;
  }
  return true;
}

// The time to stamp: the fixed time in UTC when a reproducible build sets
// it, so that the stamp does not depend on the builder's zone; else the
// clock in local time. Prints the ERROR line and returns false when the
// clock gives no time.
bool stamp_time(const fixed_time& fixed, std::tm* out) {
  if (fixed.set) {
    *out = utc_from_epoch_seconds(fixed.seconds);
    return true;
  }
  if (local_now(out)) return true;
  say("ERROR: Unable to read the clock\n");
  return false;
}

// Says on standard error why the ERROR line just printed for |name| came
// about, in the system's words, where a call of the system's failed:
// standard output keeps the tool's own lines, which build scripts read,
// and the checked steps pass this on so that a user knows what to do.
void say_cause(const char* name, const char* cause) {
  if (cause == nullptr) return;
  std::fprintf(stderr, "stamptag: %s: %s\n", name, cause);
  std::fflush(stderr);
}

// Prints the message for a write-back that did not write.
void say_write_failure(write_status status, const char* name) {
  switch (status) {
    case write_status::changed: say("ERROR: %s changed during the run\n", name); return;
    case write_status::lease_lost: say("ERROR: %s was opened by another process during the run\n", name); return;
    case write_status::signed_file: say("ERROR: %s is signed: stamp it before signing\n", name); return;
    case write_status::unknown_signature: say("ERROR: Unable to update the code signature of %s\n", name); return;
    case write_status::unsupported: say("ERROR: Unable to update the checksums of %s\n", name); return;
    case write_status::written:
    case write_status::no_room:
    case write_status::no_space:
    case write_status::error: break;
  }
  say("ERROR: Unable to write %s\n", name);
}

// Whether the write may go ahead without taking from the file what it
// carries besides its bytes: prints the refusal, before the Patching line,
// and returns false where it may not.
bool metadata_kept(const char* name, file_handle file, kept_metadata* kept) {
  switch (metadata_to_keep(file, kept)) {
    case keep_status::keepable: return true;
    case keep_status::mode_lost:
      say("ERROR: Unable to keep the mode of %s\n", name);
      say_cause(name, "The write would clear setuid or setgid, which only the file's owner "
                      "(in the file's group, for setgid) or root may set again");
      return false;
    case keep_status::capabilities_lost:
      say("ERROR: Unable to keep the capabilities of %s\n", name);
      say_cause(name, "The write would remove the file's capabilities, which only root may set again");
      return false;
    case keep_status::ima_signed:
      say("ERROR: %s is signed: stamp it before signing\n", name);
      say_cause(name, "security.ima holds a signature over the file");
      return false;
    case keep_status::ima_digest:
      say("ERROR: Unable to update the checksums of %s\n", name);
      say_cause(name, "security.ima holds the file's digest, which the new bytes would not match");
      return false;
    case keep_status::error: break;
  }
  say("ERROR: Unable to read %s\n", name);
  say_cause(name, failure_cause());
  return false;
}

// The scan, and the refusals that come before a write is announced: true
// with |*offset| and |*kept| set when the field may be written; otherwise
// the outcome is printed.
bool find_field(const char* name, file_handle file, std::int64_t* offset, kept_metadata* kept) {
  const scan_helper helper{helper_buffer, DEFAULT_BLOCK_SIZE, nullptr, nullptr};
  const scan_result scan = find_placeholder_mapped(file, scan_buffer, DEFAULT_CHUNK_SIZE, DEFAULT_WINDOW_SIZE,
                                                   DEFAULT_MAP_ADVICE, scan_path::chosen, nullptr, &helper);
  if (scan.status == scan_status::read_error) {
    say("ERROR: Unable to read %s\n", name);
    say_cause(name, failure_cause());
    return false;
  }
  if (scan.status == scan_status::not_found) {
    say("Could not find target in %s\n", name);
    return false;
  }
  // A container the tool must refuse (a signature over the field) is
  // refused before the Patching line, which announces a write.
  const write_status container = check_container(file, scan.offset);
  if (container == write_status::error) {
    say("ERROR: Unable to read %s\n", name);
    say_cause(name, failure_cause());
    return false;
  }
  if (container == write_status::signed_file || container == write_status::unknown_signature ||
      container == write_status::unsupported) {
    say_write_failure(container, name);
    return false;
  }
  // So is a write that would take the file's setuid bit or capabilities
  // without this run being able to set them again.
  if (!metadata_kept(name, file, kept)) return false;
  *offset = scan.offset;
  return true;
}

// Runs the scan and the write-back; true when the stamp was written, so the
// caller knows the close still has data to deliver. |*file| is opened for
// writing only once there is a field to write.
bool stamp_file(const char* name, file_handle* file, const fixed_time& fixed) {
  say("Scanning %s...\n", name);
  // Runs on one file take turns, so that each stamps a placeholder of its
  // own; past the bound, the run goes on unguarded rather than hang.
  const bool turn = wait_for_turn(*file, LOCK_WAIT_MS);
  std::int64_t offset = 0;
  kept_metadata kept{};
  if (!find_field(name, *file, &offset, &kept)) return false;
  switch (reopen_for_update(name, file)) {
    case reopen_status::unchanged: break;
    case reopen_status::reopened:
      // The turn went with the descriptor that was scanned. Taken again
      // where there was one; a run that had it meanwhile may have stamped
      // this field, and the file is then scanned again, under the turn,
      // for the next.
      if (turn) (void)wait_for_turn(*file, LOCK_WAIT_MS);
      if (!holds_placeholder(*file, offset) && !find_field(name, *file, &offset, &kept)) return false;
      break;
    case reopen_status::would_split:
      say("ERROR: Unable to write %s\n", name);
      say_cause(name, failure_cause());
      return false;
    case reopen_status::replaced:
      say("ERROR: %s was replaced during the run\n", name);
      return false;
    case reopen_status::failed:
      say("ERROR: Unable to open %s\n", name);
      say_cause(name, failure_cause());
      return false;
  }
  const file_handle target = *file;
  say("Patching %s at offset %" PRIx64 "\n", name, static_cast<std::uint64_t>(offset));
  std::tm when{};
  if (!stamp_time(fixed, &when)) return false;
  unsigned char record[STAMP_FIELD_SIZE];
  format_stamp(when, record);
  const write_status status = write_field(target, offset, record);
  // A write, even one that then failed (the one that secures the space
  // among them), has cleared setuid and setgid (for a user without the
  // privilege to keep them) and the capabilities: set again and checked,
  // whatever became of the bytes.
  const bool mode_back = kept.mode == 0 || restore_mode(target, kept.mode);
  const bool capabilities_back = kept.capability_size == 0 || restore_capabilities(target, kept);
  if (status != write_status::written) {
    say_write_failure(status, name);
    if (status == write_status::error || status == write_status::no_space)
      say_cause(name, failure_cause());
    // Not a byte changed: nor does the modification time, so that a build
    // that goes by times does not take the file for new.
    if (status == write_status::no_space) (void)restore_times(target, kept);
  }
  if (!mode_back) {
    say("ERROR: Unable to restore the mode of %s\n", name);
    say_cause(name, failure_cause());
  }
  if (!capabilities_back) {
    say("ERROR: Unable to restore the capabilities of %s\n", name);
    say_cause(name, failure_cause());
  }
  if (status != write_status::written) return false;
  if (!mode_back || !capabilities_back) return true;
  // Synced with the inode, so that a crash cannot leave the stamp without
  // them.
  if ((kept.mode != 0 || kept.capability_size != 0) && !sync_file(target, true)) {
    if (kept.mode != 0) {
      say("ERROR: Unable to restore the mode of %s\n", name);
    } else {
      say("ERROR: Unable to restore the capabilities of %s\n", name);
    }
    say_cause(name, failure_cause());
    return true;
  }
  // Relinked meanwhile (a new file renamed over the name), the stamp went
  // into a file that the name no longer reaches.
  if (!names_file(name, target)) {
    say("ERROR: %s was replaced during the run\n", name);
    return true;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!start_up()) return 0;
  char** const args = utf8_arguments(&argc, argv);
  if (argc != 2) {
    say("USAGE: STAMPTAG filename\n");
    return 0;
  }
  // Known before the file is: a bad setting is reported without opening it.
  fixed_time fixed{};
  if (!read_fixed_time(&fixed)) return 0;
  // The zone before the file: with the target open, a process short of
  // descriptors could not read the zone file, and the C library would
  // stamp UTC as if it were local. A fixed time is UTC, and needs none.
  if (!fixed.set) {
    const char* zone = nullptr;
    if (load_time_zone(&zone) == zone_status::unloadable) {
      say("ERROR: Unable to load the time zone %s\n", zone);
      return 0;
    }
  }
  const char* const name = args[1];
  file_handle file{};
  if (!open_for_scan(name, &file)) {
    say("ERROR: Unable to open %s\n", name);
    say_cause(name, failure_cause());
    return 0;
  }
  const bool wrote = stamp_file(name, &file, fixed);
  // A close error (a network file system's deferred write, say) can only
  // lose data we wrote; on the other paths there is nothing it could lose.
  if (!close_file(file) && wrote) {
    say("ERROR: Unable to write %s\n", name);
    say_cause(name, failure_cause());
  }
  return 0;
}
