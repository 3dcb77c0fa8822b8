/*
 * Both scanners here read in chunks through read_exact, so they inherit its bounds check and its
 * use of *failed, which is set on a read error but never cleared, so callers must start it false.
 */
#include "read.hpp"

#include <algorithm>
#include <cstring>

#include "../crc32.hpp"

namespace stamptag::container_read {

bool read_exact(const file_reader& file, std::int64_t offset, unsigned char* out,
                std::size_t size, bool* failed) {
  // Subtracting avoids the overflow offset + size could hit: in a 100-byte file, offset 96 leaves
  // 4, so size 8 is refused.
  if (offset < 0 || offset > file.size || static_cast<std::uint64_t>(file.size - offset) < size)
    return false;
  std::size_t got = 0;
  if (!file.read(file.context, offset, out, size, &got)) {
    *failed = true;
    return false;
  }
  return got == size;
}

std::int64_t past_string(const file_reader& file, std::int64_t at, std::int64_t max, bool* failed) {
  unsigned char bytes[256];
  for (std::int64_t looked = 0; looked < max;) {
    const std::int64_t left = std::min(file.size - at, max - looked);
    if (left <= 0) return -1;
    const std::size_t n = left < static_cast<std::int64_t>(sizeof bytes) ? static_cast<std::size_t>(left) : sizeof bytes;
    if (!read_exact(file, at, bytes, n, failed)) return -1;
    const void* nul = std::memchr(bytes, 0, n);
    // With "ab" at 10, the NUL is at index 2 and the result is 13.
    if (nul != nullptr) return at + (static_cast<const unsigned char*>(nul) - bytes) + 1;
    at += static_cast<std::int64_t>(n);
    looked += static_cast<std::int64_t>(n);
  }
  return -1;
}

bool crc32_of(const file_reader& file, std::int64_t from, std::int64_t to, std::uint32_t* crc, bool* failed) {
  static unsigned char chunk[64 * 1024];
  while (from < to) {
    const std::int64_t left = to - from;
    const std::size_t n = left < static_cast<std::int64_t>(sizeof chunk) ? static_cast<std::size_t>(left) : sizeof chunk;
    // Chunks already read stay folded into *crc, so discard it on false.
    if (!read_exact(file, from, chunk, n, failed)) return false;
    *crc = crc32(*crc, chunk, n);
    from += static_cast<std::int64_t>(n);
  }
  return true;
}

}  // namespace stamptag::container_read
