// A DFU file: a firmware image with the 16-byte DFU suffix at its end
// (bcdDevice, idProduct, idVendor, bcdDFU, "UFD" reversed, bLength 16,
// dwCRC). dwCRC is the CRC-32 of every byte before it, stored without the
// final inversion, as dfu-suffix computes it: it covers the image and the
// fix-ups of the formats inside it.

#include <cstring>

#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::size_t SUFFIX = 16;

}  // namespace

bool plan_dfu(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  if (region.size < static_cast<std::int64_t>(SUFFIX)) return false;
  bool failed = false;
  unsigned char suffix[SUFFIX];
  const std::int64_t at = region.size - static_cast<std::int64_t>(SUFFIX);
  if (!read_exact(region, at, suffix, sizeof suffix, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  if (suffix[8] != 'U' || suffix[9] != 'F' || suffix[10] != 'D' || suffix[11] != SUFFIX) return false;
  const std::int64_t crc_at = region.size - 4;
  // Only a suffix whose CRC checks out is one: any file may end in those
  // bytes by chance, and its last four must then stay as they are. A DFU
  // file is a firmware image, read here once, 64 KiB at a time.
  std::uint32_t crc = 0;
  if (!crc32_of(region, 0, crc_at, &crc, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  if (~crc != le32(suffix + 12)) return false;
  // A change over the suffix itself would change what says it is one.
  if (any_change_in(changes, at, static_cast<std::int64_t>(SUFFIX)))
    return answer_with(answer, container_status::unsupported, region.size);
  // The image inside, planned first. A PE with a CheckSum there sums what
  // it takes for its whole file, the suffix among it for a verifier that
  // reads the DFU file, and the suffix's CRC covers that sum: no pair of
  // values satisfies both.
  file_reader image = region;
  image.size = at;
  if (has_pe_checksum(image)) return answer_with(answer, container_status::unsupported, region.size);
  const piece whole{0, at};
  const container_status inner = plan_payload(region, &whole, 1, changes, context);
  if (inner != container_status::plain && inner != container_status::fixed)
    return answer_with(answer, inner, region.size);
  std::uint32_t updated = ~le32(suffix + 12);
  if (!crc32_over_changes(changes, 0, crc_at, &updated))
    return answer_with(answer, container_status::unsupported, region.size);
  unsigned char bytes[4];
  put_le32(bytes, ~updated);
  if (!add_change(changes, crc_at, suffix + 12, bytes, 4))
    return answer_with(answer, container_status::unsupported, region.size);
  return answer_with(answer, container_status::fixed, region.size);
}

}  // namespace stamptag
