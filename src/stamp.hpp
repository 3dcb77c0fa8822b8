// The build-stamp field and the scan that finds it in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform.hpp"

namespace stamptag {

// Length of the field, placeholder and stamp alike. The field carries no
// terminator, length or checksum of its own.
inline constexpr std::size_t STAMP_FIELD_SIZE = 28;

// The 28 bytes a file carries before it is stamped. Not NUL-terminated as
// far as the field is concerned; the trailing zero is only for C strings.
inline constexpr char PLACEHOLDER_TEXT[STAMP_FIELD_SIZE + 1] =
    "COMPILED ON MM/DD/YY - HH:MM";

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

// Scratch space find_placeholder needs for chunks of |chunk_size| bytes:
// the chunk plus the tail of the previous one carried in front of it.
constexpr std::size_t scan_buffer_size(std::size_t chunk_size) {
  return chunk_size + STAMP_FIELD_SIZE - 1;
}

// Reads |file| sequentially from its current position (the file's start
// for a freshly opened file) in reads of at most |chunk_size| bytes into
// |buffer|, which holds scan_buffer_size(chunk_size) bytes, and reports the
// lowest offset at which the file holds PLACEHOLDER_TEXT. Stops at the
// first match, the end of the file, or a read that fails (read_error).
// Allocates nothing.
scan_result find_placeholder(file_handle file, unsigned char* buffer,
                             std::size_t chunk_size);

enum class write_status { written, no_room, error };

// Writes the STAMP_FIELD_SIZE bytes of |record| at |offset| of |file|,
// continuing short writes. Refuses (no_room) when the file no longer
// reaches offset + STAMP_FIELD_SIZE, so a file cut short meanwhile is never
// extended.
write_status write_field(file_handle file, std::int64_t offset,
                         const unsigned char* record);

}  // namespace stamptag
