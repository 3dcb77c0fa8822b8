// A U-Boot environment image (mkenvimage): the CRC-32 of the data, then,
// in a redundant environment, a flag byte, then the data, "name=value"
// strings each ending in a NUL, padded to the environment's size. The
// CRC is little-endian, or big-endian (mkenvimage -b). A change in the
// data gets the CRC updated from the changed bytes alone.

#include <initializer_list>

#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

// Larger than any environment partition: a bigger file is none.
constexpr std::int64_t MAX_ENVIRONMENT = 16 * 1024 * 1024;
constexpr std::size_t MAX_NAME = 64;

// Whether the bytes at |p| begin with a variable's name and its '='.
bool starts_with_variable(const unsigned char* p, std::size_t size) {
  for (std::size_t i = 0; i < size && i <= MAX_NAME; ++i) {
    if (p[i] == '=') return i > 0;
    if (p[i] < 0x21 || p[i] > 0x7e) return false;
  }
  return false;
}

}  // namespace

bool plan_uboot_env(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  (void)context;
  bool failed = false;
  unsigned char head[5 + MAX_NAME + 1];
  if (region.size < static_cast<std::int64_t>(sizeof head) || region.size > MAX_ENVIRONMENT) return false;
  if (!read_exact(region, 0, head, sizeof head, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  // The data after the CRC alone, or after the flag byte too; the CRC,
  // computed over it whole, tells which.
  for (const std::int64_t data : {std::int64_t{4}, std::int64_t{5}}) {
    if (!starts_with_variable(head + data, sizeof head - static_cast<std::size_t>(data))) continue;
    std::uint32_t crc = 0;
    if (!crc32_of(region, data, region.size, &crc, &failed))
      return answer_with(answer, container_status::read_error, region.size);
    const bool little = crc == le32(head), big = crc == be32(head);
    if (!little && !big) continue;
    const auto refuse = [answer, &region] { return answer_with(answer, container_status::unsupported, region.size); };
    if (any_change_in(changes, 0, data)) return refuse();
    std::uint32_t updated = crc;
    if (!crc32_over_changes(changes, data, region.size, &updated)) return refuse();
    unsigned char bytes[4];
    if (little) put_le32(bytes, updated);
    else put_be32(bytes, updated);
    if (!add_change(changes, 0, head, bytes, 4)) return refuse();
    return answer_with(answer, container_status::fixed, region.size);
  }
  return false;
}

}  // namespace stamptag
