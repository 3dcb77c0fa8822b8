// Writing the stamp back: runs on one file take turns, and the field is
// written only where it still holds the placeholder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container.hpp"
#include "field.hpp"
#include "platform.hpp"

namespace stamptag {

// How long a run waits for its turn at a file that another run holds:
// ten seconds, then it goes on without the lock.
inline constexpr unsigned LOCK_WAIT_MS = 10000;

// How long the write-back waits for another process to close the file
// before it holds the file's size: a truncate() under way has it open for
// writing from before it looks for a hold until the size is cut, and the
// look at the size after the hold must see the cut. Short, as another run
// that waits for its turn has the file open too.
inline constexpr unsigned HOLD_WAIT_MS = 50;

// Takes the advisory lock under which runs of the tool on one file take
// turns, from the scan to the write, waiting up to |max_wait_ms| for a run
// that holds it. The lock lasts until the file is closed. False when the
// wait ran out or the file system keeps no such locks: the caller then
// goes on without it, as nothing else can be done about a holder that
// never lets go.
bool wait_for_turn(file_handle file, unsigned max_wait_ms);

// True when the STAMP_FIELD_SIZE bytes at |offset| of |file| read as the
// placeholder (past a cache that may be stale, as write_field reads them).
bool holds_placeholder(file_handle file, std::int64_t offset);

enum class write_status {
  written,
  no_room,      // the file no longer reaches past the field
  changed,      // the field no longer holds the placeholder
  lease_lost,   // another process came for the file during the write-back
  signed_file,  // a signature covers the field (Authenticode, CMS): refused
  unknown_signature,  // a code signature that cannot be updated: refused
  unsupported,  // a checksum over the field that cannot be updated: refused
  no_space,     // the space the writes need cannot be had (a full copy-on-write
                // file system, a quota): nothing changed
  error,        // a read, write or sync failed; what was written is put back
};

// Whether the file's container lets the field at |offset| be stamped at
// all: written when it does (plain, or with fix-ups), signed_file or
// unknown_signature when the container is refused whatever the stamp,
// error when a read failed. Decided before anything is announced or
// written; write_field decides again under its hold.
write_status check_container(file_handle file, std::int64_t offset);

// Writes the STAMP_FIELD_SIZE bytes of |record| at |offset| of |file|,
// where the scan found the placeholder. Under a hold of the file's size
// (try_hold_file_size(), another process's open waited out for up to
// HOLD_WAIT_MS), where the system has it, it reads the field again and
// writes only if it still holds the placeholder: another writer may have
// rewritten the file in place since the scan (changed), or cut it short
// (no_room), and a file cut short is never extended. Just before the
// write it checks that the hold still holds (lease_lost, nothing written),
// and again before each container write and after the last (lease_lost,
// the writes stop; what went in stays, as another writer may have written
// since). What the file's
// container derives from the field (a PE CheckSum, a Mach-O code page
// hash) is written after the field, under the same hold; a signed file is
// refused and nothing written. Before any byte changes, every range is
// written once with the bytes it holds: where a file system allocates on
// overwrite (btrfs, a reflinked XFS file), that write fails where the new
// bytes' would, and the file is left as it was (no_space). A write cut off
// partway puts back the bytes it had replaced, the placeholder's first.
// written only once the writes are on stable storage (sync_file); a
// failed sync is an error, with the old bytes put back and synced too.
write_status write_field(file_handle file, std::int64_t offset,
                         const unsigned char* record);

}  // namespace stamptag
