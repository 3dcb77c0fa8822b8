// A Microsoft cabinet file (MSCF): its folders' data blocks
// (CFDATA) each begin with a checksum of the block (0: none), which a
// field in the block's bytes changes. The checksum is the one cabextract
// checks: the XOR of the bytes' little-endian 32-bit words, the last one
// to three bytes taken high byte first, continued over the block's
// cbData and cbUncomp. A field in a compressed folder's data would
// corrupt it, and is refused; so is a cabinet signed with Authenticode
// (osslsigncode's 20-byte header reserve that points at the signature),
// whose digest covers every block.

#include <cstring>

#include "container_formats.hpp"
#include "container_read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::size_t CAB_HEADER = 36;
constexpr std::uint32_t FLAG_PREV = 1, FLAG_NEXT = 2, FLAG_RESERVE = 4;
constexpr std::uint32_t SIGNATURE_RESERVE = 20, SIGNATURE_MARK = 0x00100000;
constexpr std::uint32_t COMPRESS_MASK = 0x000f, COMPRESS_NONE = 0;
constexpr std::size_t BLOCK_HEADER = 8;

std::uint32_t cab_checksum(const unsigned char* data, std::size_t size, std::uint32_t seed) {
  std::uint32_t sum = seed;
  const std::size_t words = size & ~std::size_t{3};
  for (std::size_t i = 0; i < words; i += 4) sum ^= le32(data + i);
  std::uint32_t last = 0;
  for (std::size_t i = words; i < size; ++i) last = last << 8 | data[i];
  return sum ^ last;
}

// The offset past the NUL-terminated string at |at|, or -1.
std::int64_t past_string(const file_reader& file, std::int64_t at, bool* failed) {
  unsigned char bytes[256];
  const std::int64_t left = file.size - at;
  const std::size_t n = left < 256 ? static_cast<std::size_t>(left < 0 ? 0 : left) : 256;
  if (n == 0 || !read_exact(file, at, bytes, n, failed)) return -1;
  const void* nul = std::memchr(bytes, 0, n);
  return nul == nullptr ? -1 : at + (static_cast<const unsigned char*>(nul) - bytes) + 1;
}

}  // namespace

bool plan_cab(const file_reader& file, std::int64_t field_offset, const unsigned char* new_field,
              container_scratch* scratch, container_plan* plan) {
  if (file.size < static_cast<std::int64_t>(CAB_HEADER)) return false;
  bool failed = false;
  unsigned char h[CAB_HEADER + 24];
  const std::size_t head = file.size < static_cast<std::int64_t>(sizeof h) ? CAB_HEADER : sizeof h;
  if (!read_exact(file, 0, h, head, &failed)) return not_known(failed, plan);
  // The signature alone, as cabextract takes a cabinet: a version other
  // than 1.3 (every cabinet made) it only warns about.
  if (std::memcmp(h, "MSCF", 4) != 0) return false;
  const std::int64_t cabinet_size = le32(h + 8);
  if (cabinet_size > file.size || cabinet_size < static_cast<std::int64_t>(CAB_HEADER)) return false;
  const auto give_up = [plan, &failed](container_status status) {
    *plan = refused(failed ? container_status::read_error : status);
    return true;
  };
  const std::uint32_t folders = le16(h + 26), flags = le16(h + 30);
  std::int64_t at = CAB_HEADER;
  std::uint32_t folder_reserve = 0, block_reserve = 0;
  if ((flags & FLAG_RESERVE) != 0) {
    if (head < CAB_HEADER + 4) return give_up(container_status::unsupported);
    const std::uint32_t header_reserve = le16(h + 36);
    folder_reserve = h[38];
    block_reserve = h[39];
    if (header_reserve == SIGNATURE_RESERVE && head >= CAB_HEADER + 4 + 12 && le32(h + 40) == SIGNATURE_MARK &&
        le32(h + 44) != 0 && le32(h + 48) != 0)
      return give_up(container_status::signed_file);
    at = CAB_HEADER + 4 + header_reserve;
  }
  // The previous and next cabinets' names and disks.
  const int strings = ((flags & FLAG_PREV) != 0 ? 2 : 0) + ((flags & FLAG_NEXT) != 0 ? 2 : 0);
  for (int i = 0; i < strings; ++i) {
    at = past_string(file, at, &failed);
    if (at < 0) return give_up(container_status::unsupported);
  }
  container_plan fixed{container_status::fixed, 0, {}};
  for (std::uint32_t f = 0; f < folders; ++f, at += 8 + folder_reserve) {
    unsigned char folder[8];
    if (!read_exact(file, at, folder, sizeof folder, &failed)) return give_up(container_status::unsupported);
    std::int64_t block = le32(folder);
    const std::uint32_t blocks = le16(folder + 4), compression = le16(folder + 6) & COMPRESS_MASK;
    for (std::uint32_t b = 0; b < blocks; ++b) {
      unsigned char bh[BLOCK_HEADER];
      if (block > cabinet_size || !read_exact(file, block, bh, sizeof bh, &failed))
        return give_up(container_status::unsupported);
      const std::uint32_t stored = le32(bh), data_size = le16(bh + 4);
      const std::int64_t data = block + static_cast<std::int64_t>(BLOCK_HEADER + block_reserve);
      const std::int64_t next = data + data_size;
      // Over a block's header (its sum and sizes), or past the cabinet's
      // end: no checksum can be kept right.
      if (overlaps(field_offset, FIELD, block, data - block) || next > cabinet_size)
        return give_up(container_status::unsupported);
      if (overlaps(field_offset, FIELD, data, data_size)) {
        // Compressed bytes would be corrupted.
        if (compression != COMPRESS_NONE) return give_up(container_status::unsupported);
        if (stored != 0) {
          if (fixed.count == MAX_EXTRA_WRITES || data_size > MAX_CODE_PAGE)
            return give_up(container_status::unsupported);
          if (!read_exact(file, data, scratch->page, data_size, &failed))
            return give_up(container_status::unsupported);
          // Only a sum the verifier would take for right is updated: one
          // computed another way (over the reserve too) is refused.
          if (cab_checksum(bh + 4, 4, cab_checksum(scratch->page, data_size, 0)) != stored)
            return give_up(container_status::unsupported);
          for (std::int64_t i = 0; i < FIELD; ++i) {
            const std::int64_t in_block = field_offset + i - data;
            if (in_block >= 0 && in_block < data_size) scratch->page[in_block] = new_field[i];
          }
          put_le32(add_write32(&fixed, block, bh).bytes,
                   cab_checksum(bh + 4, 4, cab_checksum(scratch->page, data_size, 0)));
        }
      }
      block = next;
    }
  }
  *plan = fixed.count > 0 ? fixed : plain();
  return true;
}

}  // namespace stamptag
