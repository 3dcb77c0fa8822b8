// A PNG image: after its 8-byte signature, chunks of a big-endian length,
// a 4-byte type, the data, and the CRC-32 of the type and data. A field in
// a chunk's data (a tEXt chunk's text, say) gets that chunk's CRC updated
// from the changed bytes alone; one over a chunk's length, type or CRC, or
// in compressed data (IDAT, zTXt, iCCP, fdAT, an iTXt chunk with its
// compression flag set), is refused.

#include <cstring>
#include <initializer_list>

#include "container_formats.hpp"
#include "container_read.hpp"
#include "crc32.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool compressed_chunk(const unsigned char* type) {
  for (const char* c : {"IDAT", "zTXt", "iCCP", "fdAT"})
    if (std::memcmp(type, c, 4) == 0) return true;
  return false;
}

// An iTXt chunk whose text is compressed: its keyword, a NUL, then the
// compression flag.
bool compressed_text(const file_reader& file, const unsigned char* type, std::int64_t data, std::int64_t end,
                     bool* failed) {
  if (std::memcmp(type, "iTXt", 4) != 0) return false;
  unsigned char head[81];  // a keyword of 1 to 79 bytes, its NUL, the flag
  const std::size_t n = end - data < 81 ? static_cast<std::size_t>(end - data) : sizeof head;
  if (!read_exact(file, data, head, n, failed)) return true;
  const void* nul = std::memchr(head, 0, n);
  const std::size_t flag = nul == nullptr ? n : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - head) + 1;
  return flag >= n || head[flag] != 0;  // no flag read: taken for compressed
}

}  // namespace

bool plan_png(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
              const unsigned char* new_field, container_plan* plan) {
  bool failed = false;
  unsigned char signature[8];
  if (!read_exact(file, 0, signature, sizeof signature, &failed)) return not_known(failed, plan);
  if (std::memcmp(signature, PNG_SIGNATURE, sizeof signature) != 0) return false;
  *plan = plain();
  for (std::int64_t at = sizeof signature; at + 12 <= file.size;) {
    unsigned char head[8];
    if (!read_exact(file, at, head, sizeof head, &failed)) break;
    const std::int64_t data = at + 8, crc_at = data + be32(head);
    if (crc_at + 4 > file.size) break;  // cut short: no CRC after the field
    if (overlaps(field_offset, FIELD, at, crc_at + 4 - at)) {
      if (field_offset < data || field_offset + FIELD > crc_at || compressed_chunk(head + 4) ||
          compressed_text(file, head + 4, data, crc_at, &failed)) {
        *plan = refused(container_status::unsupported);
        return true;
      }
      unsigned char stored[4];
      if (!read_exact(file, crc_at, stored, sizeof stored, &failed)) break;
      container_plan fixed{container_status::fixed, 0, {}};
      put_be32(add_write32(&fixed, crc_at, stored).bytes,
               updated_crc32(be32(stored), old_field, new_field, STAMP_FIELD_SIZE,
                             static_cast<std::uint64_t>(crc_at - field_offset - FIELD)));
      *plan = fixed;
      return true;
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    at = crc_at + 4;
  }
  if (failed) *plan = refused(container_status::read_error);
  return true;
}

}  // namespace stamptag
