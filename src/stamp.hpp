// The build-stamp field and the scan that finds it in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "field.hpp"
#include "platform.hpp"

namespace stamptag {

// True when the STAMP_FIELD_SIZE bytes at |record| equal PLACEHOLDER_TEXT,
// byte for byte and case-sensitively.
bool is_placeholder(const unsigned char* record);

// Composes the stamp "COMPILED ON MM/DD/YY - HH:MM" for |local| into
// |record|: month 01-12, day, year modulo 100, hour and minute, each two
// digits. Stores exactly STAMP_FIELD_SIZE bytes and nothing past them.
void format_stamp(const std::tm& local, unsigned char* record);

// The latest instant a reproducible build may fix: 9999-12-31 23:59:59 UTC.
inline constexpr std::int64_t MAX_EPOCH_SECONDS = 253402300799;

// Reads |text| as seconds since 1970-01-01 00:00:00 UTC, as the
// SOURCE_DATE_EPOCH convention writes them: one or more ASCII digits and
// nothing else, 0 to MAX_EPOCH_SECONDS. False for anything else (signs,
// spaces, other bases, fractions, overflow), and |seconds| is then unset.
bool parse_epoch_seconds(const char* text, std::int64_t* seconds);

// The UTC calendar time |seconds| (0 to MAX_EPOCH_SECONDS) after
// 1970-01-01 00:00:00 UTC: year, month, day, hour, minute, second, weekday
// and day of the year. Pure arithmetic, the same on every platform (the C
// runtimes' own conversions stop short of year 9999 on some).
std::tm utc_from_epoch_seconds(std::int64_t seconds);

enum class scan_status { found, not_found, read_error };

struct scan_result {
  scan_status status;
  std::int64_t offset;  // the field's offset from the file's start; found only
};

// Bytes per read of the file scan: large enough that the read calls cost
// little, small enough that the chunk is still in L2 when it is searched
// (README's Performance section has the figures for 64 to 256 KiB).
inline constexpr std::size_t DEFAULT_CHUNK_SIZE = 256 * 1024;

// Every read of the scan lands on a multiple of this in memory. The
// kernel copies page-cache pages to a destination a few bytes past a page
// boundary several times slower than to an aligned one (4K aliasing), so
// where the reads land is chosen here, not left to the linker.
inline constexpr std::size_t READ_ALIGNMENT = 4096;

// Scratch space find_placeholder needs for chunks of |chunk_size| bytes,
// wherever the buffer itself lies: the carried tail of the previous chunk,
// room to align the reads (and to offset them, for the benchmarks), and
// the chunk.
constexpr std::size_t scan_buffer_size(std::size_t chunk_size) {
  return (STAMP_FIELD_SIZE - 1) + 2 * READ_ALIGNMENT + chunk_size;
}

// Reads |file| sequentially from its current position (the file's start
// for a freshly opened file) in reads of at most |chunk_size| bytes into
// |buffer|, which holds scan_buffer_size(chunk_size) bytes, and reports the
// lowest offset at which the file holds PLACEHOLDER_TEXT. Stops at the
// first match, the end of the file, or a read that fails (read_error).
// Each read lands |page_offset| (below READ_ALIGNMENT; 0 but for
// measurements) bytes past a READ_ALIGNMENT boundary, with the carried
// tail just in front of it. Allocates nothing.
scan_result find_placeholder(file_handle file, unsigned char* buffer,
                             std::size_t chunk_size, std::size_t page_offset = 0);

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
