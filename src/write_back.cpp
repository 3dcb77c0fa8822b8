#include "write_back.hpp"

#include <cstdint>

namespace stamptag {

namespace {

// Tries |attempt| on |file| until it takes (true) or says it never will
// (false), waiting up to |max_wait_ms| while it is busy: short pauses
// first, as a holder usually lets go within milliseconds, longer ones
// after, so that a long wait costs few wake-ups.
bool keep_trying(file_handle file, lock_status (*attempt)(file_handle), unsigned max_wait_ms) {
  unsigned waited = 0;
  unsigned pause = 1;
  for (;;) {
    switch (attempt(file)) {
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

// The hold on the file's size, another process's open waited out briefly.
bool hold_file_size(file_handle file) { return keep_trying(file, try_hold_file_size, HOLD_WAIT_MS); }

}  // namespace

bool wait_for_turn(file_handle file, unsigned max_wait_ms) { return keep_trying(file, try_lock_file, max_wait_ms); }

namespace {

// One code page of scratch for the container's page hashes.
container_scratch scratch;

bool read_through_platform(void* context, std::int64_t offset, unsigned char* out,
                           std::size_t size, std::size_t* got) {
  return read_at(*static_cast<file_handle*>(context), offset, out, size, got);
}

// Puts back the old bytes of the first |count| of |plan|'s writes, and the
// placeholder over the first |field_written| bytes of the field, as far as
// the system lets, and syncs them, so that the disk says what a read says.
void undo(file_handle file, std::int64_t offset, std::size_t field_written,
          const container_plan& plan, std::size_t count) {
  std::size_t ignored = 0;
  for (std::size_t i = count; i-- > 0;)
    (void)write_at(file, plan.writes[i].offset, plan.writes[i].old_bytes, plan.writes[i].size,
                   &ignored);
  if (field_written > 0)
    (void)write_at(file, offset, reinterpret_cast<const unsigned char*>(PLACEHOLDER_TEXT),
                   field_written, &ignored);
  (void)sync_file(file, false);
}

// What a container's plan means for the write-back: written when the
// writes may go ahead (plain, or with fix-ups), else the refusal.
write_status refusal_of(container_status status) {
  switch (status) {
    case container_status::signed_file: return write_status::signed_file;
    case container_status::unknown_signature: return write_status::unknown_signature;
    case container_status::unsupported: return write_status::unsupported;
    case container_status::read_error: return write_status::error;
    case container_status::plain:
    case container_status::fixed: break;
  }
  return write_status::written;
}

// The look at the file under the hold: it still reaches past the field,
// which still holds the placeholder (|current|, for the container's sums).
write_status look_again(file_handle file, std::int64_t offset, unsigned char* current,
                        std::int64_t* size) {
  if (!file_size(file, size)) return write_status::error;
  if (*size < offset || *size - offset < static_cast<std::int64_t>(STAMP_FIELD_SIZE))
    return write_status::no_room;
  // Read again under the hold: a `cp` onto the file, or a second link,
  // between the scan and now leaves other bytes where the placeholder was.
  // Past a cache that may not have seen them (FUSE).
  read_past_cache(file, offset, STAMP_FIELD_SIZE);
  std::size_t got = 0;
  if (!read_at(file, offset, current, STAMP_FIELD_SIZE, &got)) return write_status::error;
  if (got < STAMP_FIELD_SIZE) return write_status::no_room;
  if (!is_placeholder(current)) return write_status::changed;
  return write_status::written;
}

write_status write_all(file_handle file, std::int64_t offset, const unsigned char* record,
                       const unsigned char* current, const container_plan& plan, bool held);

write_status checked_write(file_handle file, std::int64_t offset, const unsigned char* record,
                           bool held) {
  container_plan plan{};
  unsigned char current[STAMP_FIELD_SIZE];
  // At most twice: once more after taking back a hold that was lost.
  for (int look = 0;; ++look) {
    std::int64_t size = 0;
    const write_status looked = look_again(file, offset, current, &size);
    if (looked != write_status::written) return looked;
    const file_reader reader{read_through_platform, &file, size};
    plan = plan_container_writes(reader, offset, current, record, &scratch);
    const write_status refusal = refusal_of(plan.status);
    if (refusal != write_status::written) return refusal;
    // Just before the write: a hold the kernel took away (the run stopped
    // past its lease-break-time) no longer vouches for what was just read.
    // Taken again, the file is looked at again; where it cannot be,
    // nothing is written.
    if (!held || still_holding_file_size(file)) break;
    if (look > 0 || !hold_file_size(file)) return write_status::lease_lost;
  }
  hold_interrupts();
  const write_status status = write_all(file, offset, record, current, plan, held);
  release_interrupts();
  return status;
}

// Writes every range of the plan with the bytes it holds now (the field's
// placeholder, each write's old bytes), which changes nothing: a file
// system that allocates on overwrite takes its space for them now, and
// refuses here, rather than between the field's write and its checksum's.
bool secure_space(file_handle file, std::int64_t offset, const unsigned char* current,
                  const container_plan& plan) {
  std::size_t ignored = 0;
  if (!write_at(file, offset, current, STAMP_FIELD_SIZE, &ignored)) return false;
  for (std::size_t i = 0; i < plan.count; ++i)
    if (!write_at(file, plan.writes[i].offset, plan.writes[i].old_bytes, plan.writes[i].size,
                  &ignored))
      return false;
  return true;
}

// The field, then the container's writes; undone as far as they went when
// one fails. Held, the hold is looked at again before each container write
// and after the last: a run stopped past the kernel's lease-break-time
// loses it to a waiting writer, whose file a later write would land in, and
// whose write may land on ours. Lost, the writes stop, and what went in
// stays (undoing it could undo the other writer's). Written means on
// stable storage: a sync that fails undoes the writes, and syncs the undo.
write_status write_all(file_handle file, std::int64_t offset, const unsigned char* record,
                       const unsigned char* current, const container_plan& plan, bool held) {
  if (!secure_space(file, offset, current, plan)) return write_status::no_space;
  if (held && !still_holding_file_size(file)) return write_status::lease_lost;
  std::size_t written = 0;
  if (!write_at(file, offset, record, STAMP_FIELD_SIZE, &written)) {
    // Cut off partway (a file-size limit, a quota), the field would read
    // neither as the placeholder nor as a stamp, and no later run could
    // stamp it.
    undo(file, offset, written, plan, 0);
    return write_status::error;
  }
  for (std::size_t i = 0; i < plan.count; ++i) {
    if (held && !still_holding_file_size(file)) return write_status::lease_lost;
    std::size_t put = 0;
    if (!write_at(file, plan.writes[i].offset, plan.writes[i].bytes, plan.writes[i].size, &put)) {
      // The part of this write that went through is put back with the rest.
      undo(file, offset, STAMP_FIELD_SIZE, plan, i + (put > 0 ? 1 : 0));
      return write_status::error;
    }
  }
  if (held && !still_holding_file_size(file)) return write_status::lease_lost;
  // A write-back that fails (a disk's, a loop image's backing file's, a
  // network file system's) leaves the stamp in the page cache alone: a
  // read says stamped, a remount says the placeholder.
  if (!sync_file(file, false)) {
    undo(file, offset, STAMP_FIELD_SIZE, plan, plan.count);
    return write_status::error;
  }
  return write_status::written;
}

}  // namespace

bool holds_placeholder(file_handle file, std::int64_t offset) {
  std::int64_t size = 0;
  unsigned char current[STAMP_FIELD_SIZE];
  return look_again(file, offset, current, &size) == write_status::written;
}

write_status check_container(file_handle file, std::int64_t offset) {
  std::int64_t size = 0;
  unsigned char current[STAMP_FIELD_SIZE];
  const write_status looked = look_again(file, offset, current, &size);
  // A file that changed since the scan is write_field's to report.
  if (looked != write_status::written) return looked == write_status::error ? looked : write_status::written;
  // Any stamp does: a refusal does not depend on the time.
  const unsigned char* const some_stamp = reinterpret_cast<const unsigned char*>("COMPILED ON 01/01/00 - 00:00");
  const file_reader reader{read_through_platform, &file, size};
  return refusal_of(plan_container_writes(reader, offset, current, some_stamp, &scratch, false).status);
}

write_status write_field(file_handle file, std::int64_t offset,
                         const unsigned char* record) {
  // Held, the file stays as checked until the write is done: a truncate
  // or an open by another process waits for the release.
  const bool held = hold_file_size(file);
  const write_status status = checked_write(file, offset, record, held);
  if (held) release_file_size(file);
  return status;
}

}  // namespace stamptag
