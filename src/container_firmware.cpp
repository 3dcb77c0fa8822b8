// Firmware images whose headers hold a CRC-32 over the field:
//   a DFU file (a firmware image with the 16-byte DFU suffix, "UFD" and its
//   length 16 at the end, then dwCRC): dwCRC is the CRC-32 of every byte
//   before it, stored without the final inversion, as dfu-suffix computes
//   it;
//   a U-Boot legacy image (uImage: the 64-byte header, magic 0x27051956):
//   the data CRC over the payload, and the header CRC over the header with
//   its own field zero, both big-endian. A compressed payload is refused.

#include <cstring>

#include "container_formats.hpp"
#include "container_read.hpp"
#include "crc32.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::size_t DFU_SUFFIX = static_cast<std::size_t>(DFU_SUFFIX_SIZE);
constexpr std::uint32_t UIMAGE_MAGIC = 0x27051956;
constexpr std::size_t UIMAGE_HEADER = 64;
constexpr std::size_t UIMAGE_HCRC = 4, UIMAGE_SIZE = 12, UIMAGE_DCRC = 24, UIMAGE_COMP = 31;
constexpr unsigned char UIMAGE_COMP_NONE = 0;

}  // namespace

std::uint32_t updated_dfu_crc(std::uint32_t stored, std::int64_t crc_at, std::int64_t offset,
                              const unsigned char* old_bytes, const unsigned char* new_bytes, std::size_t size) {
  // Stored without the final inversion: the CRC's own register.
  const std::uint64_t after = static_cast<std::uint64_t>(crc_at - offset - static_cast<std::int64_t>(size));
  return ~updated_crc32(~stored, old_bytes, new_bytes, size, after);
}

bool plan_dfu(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
              const unsigned char* new_field, container_plan* plan) {
  if (file.size < static_cast<std::int64_t>(DFU_SUFFIX)) return false;
  bool failed = false;
  unsigned char suffix[DFU_SUFFIX];
  const std::int64_t at = file.size - static_cast<std::int64_t>(DFU_SUFFIX);
  if (!read_exact(file, at, suffix, sizeof suffix, &failed)) return not_known(failed, plan);
  // bcdDevice, idProduct, idVendor, bcdDFU, "UFD" (reversed), bLength, dwCRC
  if (suffix[8] != 'U' || suffix[9] != 'F' || suffix[10] != 'D' || suffix[11] != DFU_SUFFIX) return false;
  const std::int64_t crc_at = file.size - 4;
  // Only a suffix whose CRC checks out is one: any file may end in those
  // bytes by chance, and its last four must then stay as they are. A DFU
  // file is a firmware image, read here once, 64 KiB at a time.
  static unsigned char chunk[64 * 1024];
  std::uint32_t crc = 0;
  for (std::int64_t read = 0; read < crc_at;) {
    const std::int64_t left = crc_at - read;
    const std::size_t n = left < static_cast<std::int64_t>(sizeof chunk) ? static_cast<std::size_t>(left) : sizeof chunk;
    if (!read_exact(file, read, chunk, n, &failed)) return not_known(failed, plan);
    crc = crc32(crc, chunk, n);
    read += static_cast<std::int64_t>(n);
  }
  if (~crc != le32(suffix + 12)) return false;
  // The field over the suffix itself would change what says it is one.
  if (overlaps(field_offset, FIELD, at, static_cast<std::int64_t>(DFU_SUFFIX))) {
    *plan = refused(container_status::unsupported);
    return true;
  }
  *plan = container_plan{container_status::fixed, 0, {}};
  put_le32(add_write32(plan, crc_at, suffix + 12).bytes,
           updated_dfu_crc(le32(suffix + 12), crc_at, field_offset, old_field, new_field, STAMP_FIELD_SIZE));
  return true;
}

bool plan_uimage(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
                 const unsigned char* new_field, container_plan* plan) {
  if (file.size < static_cast<std::int64_t>(UIMAGE_HEADER)) return false;
  bool failed = false;
  unsigned char header[UIMAGE_HEADER];
  if (!read_exact(file, 0, header, sizeof header, &failed)) return not_known(failed, plan);
  if (be32(header) != UIMAGE_MAGIC) return false;
  // Only a header whose CRC checks out is one.
  unsigned char zeroed[UIMAGE_HEADER];
  std::memcpy(zeroed, header, sizeof zeroed);
  std::memset(zeroed + UIMAGE_HCRC, 0, 4);
  if (crc32(0, zeroed, sizeof zeroed) != be32(header + UIMAGE_HCRC)) return false;
  *plan = refused(container_status::unsupported);
  const std::uint64_t size = be32(header + UIMAGE_SIZE);
  const std::int64_t data = static_cast<std::int64_t>(UIMAGE_HEADER);
  if (size > static_cast<std::uint64_t>(file.size - data)) return true;
  const std::int64_t end = data + static_cast<std::int64_t>(size);
  // A field past the payload is covered by neither CRC.
  if (field_offset >= end) {
    *plan = plain();
    return true;
  }
  // Across the header's end or the payload's: no CRC to update for both.
  const bool in_header = field_offset + FIELD <= data;
  if (!in_header && (field_offset < data || field_offset + FIELD > end)) return true;
  // The two CRC fields themselves are never the field's bytes.
  if (in_header && (overlaps(field_offset, FIELD, UIMAGE_HCRC, 4) || overlaps(field_offset, FIELD, UIMAGE_DCRC, 4)))
    return true;
  unsigned char updated_header[UIMAGE_HEADER];
  std::memcpy(updated_header, header, sizeof header);
  container_plan fixed{container_status::fixed, 0, {}};
  if (in_header) {
    std::memcpy(updated_header + field_offset, new_field, STAMP_FIELD_SIZE);
  } else {
    if (header[UIMAGE_COMP] != UIMAGE_COMP_NONE) return true;  // compressed: the bytes are not the data
    // A ZIP archive as the payload: its CRC would go stale under ours.
    if (holds_archive(file, data, end - data, field_offset, old_field, new_field)) return true;
    const std::uint32_t dcrc = updated_crc32(be32(header + UIMAGE_DCRC), old_field, new_field, STAMP_FIELD_SIZE,
                                             static_cast<std::uint64_t>(end - field_offset - FIELD));
    put_be32(updated_header + UIMAGE_DCRC, dcrc);
    put_be32(add_write32(&fixed, UIMAGE_DCRC, header + UIMAGE_DCRC).bytes, dcrc);
  }
  // The header's CRC, of the header as it will be, its own field zero.
  std::memset(updated_header + UIMAGE_HCRC, 0, 4);
  put_be32(add_write32(&fixed, UIMAGE_HCRC, header + UIMAGE_HCRC).bytes, crc32(0, updated_header, sizeof updated_header));
  *plan = fixed;
  return true;
}

}  // namespace stamptag
