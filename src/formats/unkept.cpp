// Formats whose checks over a change this code does not keep right, and
// so refuses: compressed streams (xz, zstd, lz4) whose compressor
// stored incompressible bytes as they are, each checked by a CRC or a
// hash of the whole stream, and RPM packages, whose header and payload
// digests cover every byte after the lead. A field in one can only be
// seen where it was stored so; stamp the file before it is compressed or
// packed.

#include <cstring>

#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

struct magic {
  unsigned char bytes[6];
  std::size_t size;
};

constexpr magic UNKEPT[] = {
    {{0xfd, '7', 'z', 'X', 'Z', 0x00}, 6},  // xz
    {{0x28, 0xb5, 0x2f, 0xfd}, 4},          // zstd
    {{0x04, 0x22, 0x4d, 0x18}, 4},          // lz4 frame
    {{0x02, 0x21, 0x4c, 0x18}, 4},          // lz4 legacy
    {{0xed, 0xab, 0xee, 0xdb}, 4},          // RPM lead
};

}  // namespace

bool plan_unkept(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  (void)context;
  bool failed = false;
  unsigned char head[6] = {};
  const std::size_t n = region.size < 6 ? static_cast<std::size_t>(region.size) : sizeof head;
  if (!read_exact(region, 0, head, n, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  for (const magic& m : UNKEPT) {
    if (n < m.size || std::memcmp(head, m.bytes, m.size) != 0) continue;
    // Where the stream ends is known only by decoding it: every change
    // after its start is taken to be inside.
    return answer_with(answer, any_change_in(changes, 0, region.size) ? container_status::unsupported
                                                                       : container_status::plain,
                       region.size);
  }
  return false;
}

}  // namespace stamptag
