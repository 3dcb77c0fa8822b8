// The scan of a file for the placeholder: sequential reads of large
// chunks, each searched whole, with the previous chunk's tail carried over
// so that a field across a chunk boundary is seen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field.hpp"
#include "platform.hpp"

namespace stamptag {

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

}  // namespace stamptag
