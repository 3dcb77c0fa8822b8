// A PNG image, and the two formats built of its chunks, MNG and JNG: after
// an 8-byte signature, chunks of a big-endian length, a 4-byte type, the
// data, and the CRC-32 of the type and data. A change in a chunk's data
// (a tEXt chunk's text, say) gets that chunk's CRC updated from the
// changed bytes alone; one over a chunk's length, type or CRC, or in
// compressed data (IDAT, zTXt, iCCP, fdAT, JNG's JPEG data, an iTXt chunk
// with its compression flag set), is refused.

#include <cstring>
#include <initializer_list>

#include "../crc32.hpp"
#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

struct chunked_format {
  unsigned char signature[8];
  char last[5];  // the chunk that ends the stream
};

constexpr chunked_format CHUNKED[] = {
    {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, "IEND"},
    {{0x8a, 'M', 'N', 'G', '\r', '\n', 0x1a, '\n'}, "MEND"},
    {{0x8b, 'J', 'N', 'G', '\r', '\n', 0x1a, '\n'}, "IEND"},
};

bool compressed_chunk(const unsigned char* type) {
  for (const char* c : {"IDAT", "zTXt", "iCCP", "fdAT", "JDAT", "JDAA"})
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

bool plan_png(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  (void)context;
  bool failed = false;
  unsigned char signature[8];
  if (!read_exact(region, 0, signature, sizeof signature, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  const chunked_format* format = nullptr;
  for (const chunked_format& f : CHUNKED)
    if (std::memcmp(signature, f.signature, sizeof signature) == 0) format = &f;
  if (format == nullptr) return false;
  const auto refuse = [answer, &region](container_status s) { return answer_with(answer, s, region.size); };
  container_status status = container_status::plain;
  std::int64_t at = sizeof signature;
  // As far as changes lie: past the last, no chunk needs looking at.
  for (; at + 12 <= region.size && any_change_in(changes, at, region.size - at);) {
    unsigned char head[8];
    if (!read_exact(region, at, head, sizeof head, &failed)) break;
    const std::int64_t data = at + 8, crc_at = data + be32(head);
    if (crc_at + 4 > region.size) break;  // cut short: no CRC after the field
    if (any_change_in(changes, at, crc_at + 4 - at)) {
      if (any_change_in(changes, at, 8) || any_change_in(changes, crc_at, 4) || compressed_chunk(head + 4) ||
          compressed_text(region, head + 4, data, crc_at, &failed))
        return refuse(failed ? container_status::read_error : container_status::unsupported);
      unsigned char stored[4], updated[4];
      if (!read_exact(region, crc_at, stored, sizeof stored, &failed)) break;
      std::uint32_t crc = be32(stored);
      if (!crc32_over_changes(changes, at + 4, crc_at, &crc)) return refuse(container_status::unsupported);
      put_be32(updated, crc);
      if (!add_change(changes, crc_at, stored, updated, 4)) return refuse(container_status::unsupported);
      status = container_status::fixed;
    }
    at = crc_at + 4;
    if (std::memcmp(head + 4, format->last, 4) == 0) break;
  }
  if (failed) return refuse(container_status::read_error);
  return answer_with(answer, status, at);
}

}  // namespace stamptag
