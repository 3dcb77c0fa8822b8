// A U-Boot legacy image (uImage): the 64-byte header (magic 0x27051956),
// then the payload. The header holds the data CRC over the payload and
// the header CRC over the header with its own field zero, both CRC-32,
// big-endian. A change in the payload (the formats inside it planned
// first) gets the data CRC updated, and every change gets the header's
// computed anew. A compressed payload's bytes are not the data, and a
// change in them is refused.

#include <cstring>

#include "../crc32.hpp"
#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::uint32_t MAGIC = 0x27051956;
constexpr std::size_t HEADER = 64;
constexpr std::size_t HCRC = 4, SIZE = 12, DCRC = 24, COMP = 31;
constexpr unsigned char COMP_NONE = 0;

}  // namespace

bool plan_uimage(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  if (region.size < static_cast<std::int64_t>(HEADER)) return false;
  bool failed = false;
  unsigned char header[HEADER];
  if (!read_exact(region, 0, header, sizeof header, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  if (be32(header) != MAGIC) return false;
  // Only a header whose CRC checks out is one.
  unsigned char zeroed[HEADER];
  std::memcpy(zeroed, header, sizeof zeroed);
  std::memset(zeroed + HCRC, 0, 4);
  if (crc32(0, zeroed, sizeof zeroed) != be32(header + HCRC)) return false;
  const auto refuse = [answer, &region](container_status s) { return answer_with(answer, s, region.size); };
  const std::uint64_t size = be32(header + SIZE);
  const std::int64_t data = static_cast<std::int64_t>(HEADER);
  if (size > static_cast<std::uint64_t>(region.size - data)) return refuse(container_status::unsupported);
  const std::int64_t end = data + static_cast<std::int64_t>(size);
  if (!any_change_in(changes, 0, end)) return answer_with(answer, container_status::plain, end);
  // The two CRC fields themselves are no one else's to change.
  if (any_change_in(changes, HCRC, 4) || any_change_in(changes, DCRC, 4)) return refuse(container_status::unsupported);
  unsigned char dcrc[4];
  std::memcpy(dcrc, header + DCRC, 4);
  if (any_change_in(changes, data, end - data)) {
    if (header[COMP] != COMP_NONE) return refuse(container_status::unsupported);
    const piece payload{data, end - data};
    const container_status inner = plan_payload(region, &payload, 1, changes, context);
    if (inner != container_status::plain && inner != container_status::fixed) return refuse(inner);
    std::uint32_t crc = be32(header + DCRC);
    if (!crc32_over_changes(changes, data, end, &crc)) return refuse(container_status::unsupported);
    put_be32(dcrc, crc);
    if (!add_change(changes, DCRC, header + DCRC, dcrc, 4)) return refuse(container_status::unsupported);
  }
  // The header's CRC, of the header as it will be, its own field zero.
  unsigned char updated[HEADER];
  if (!read_changed(region, changes, 0, updated, sizeof updated, &failed)) return refuse(container_status::read_error);
  std::memset(updated + HCRC, 0, 4);
  unsigned char hcrc[4];
  put_be32(hcrc, crc32(0, updated, sizeof updated));
  if (!add_change(changes, HCRC, header + HCRC, hcrc, 4)) return refuse(container_status::unsupported);
  return answer_with(answer, container_status::fixed, end);
}

}  // namespace stamptag
