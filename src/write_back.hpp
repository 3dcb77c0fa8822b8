// Writing the stamp back: runs on one file take turns, and the field is
// written only where it still holds the placeholder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field.hpp"
#include "platform.hpp"

namespace stamptag {

// How long a run waits for its turn at a file that another run holds:
// ten seconds, then it goes on without the lock.
inline constexpr unsigned LOCK_WAIT_MS = 10000;

// Takes the advisory lock under which runs of the tool on one file take
// turns, from the scan to the write, waiting up to |max_wait_ms| for a run
// that holds it. The lock lasts until the file is closed. False when the
// wait ran out or the file system keeps no such locks: the caller then
// goes on without it, as nothing else can be done about a holder that
// never lets go.
bool wait_for_turn(file_handle file, unsigned max_wait_ms);

enum class write_status { written, no_room, error };

// Writes the STAMP_FIELD_SIZE bytes of |record| at |offset| of |file|,
// continuing short writes. Refuses (no_room) when the file no longer
// reaches offset + STAMP_FIELD_SIZE, so a file cut short meanwhile is never
// extended; where hold_file_size() works, a file cut short between that
// check and the write is cut after the write. A write cut off partway puts
// the placeholder's bytes back over the part it wrote.
write_status write_field(file_handle file, std::int64_t offset,
                         const unsigned char* record);

}  // namespace stamptag
