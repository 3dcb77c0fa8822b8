// A Microsoft cabinet file (MSCF): its folders' data blocks
// (CFDATA) each begin with a checksum of the block (0: none), which a
// field in the block's bytes changes. The checksum is the one cabextract
// checks: the XOR of the bytes' little-endian 32-bit words, the last one
// to three bytes taken high byte first, continued over the block's
// cbData and cbUncomp. The files of an uncompressed folder lie across its
// blocks' data: each file holding a change is planned first, as a payload
// of those pieces (a PE's CheckSum, a ZIP's CRCs), and the blocks' sums
// then cover its fix-ups too. A change in a compressed folder's data would
// corrupt it, and is refused; so is a cabinet signed with Authenticode
// (osslsigncode's 20-byte header reserve that points at the signature),
// whose digest covers every block.

#include <cstring>

#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::size_t CAB_HEADER = 36;
constexpr std::uint32_t FLAG_PREV = 1, FLAG_NEXT = 2, FLAG_RESERVE = 4;
constexpr std::uint32_t SIGNATURE_RESERVE = 20, SIGNATURE_MARK = 0x00100000;
constexpr std::uint32_t COMPRESS_MASK = 0x000f, COMPRESS_NONE = 0;
constexpr std::size_t BLOCK_HEADER = 8;
// A cabinet's names and disks, with their NUL, are at most 256 bytes.
constexpr std::int64_t MAX_STRING = 256;

std::uint32_t cab_checksum(const unsigned char* data, std::size_t size, std::uint32_t seed) {
  std::uint32_t sum = seed;
  const std::size_t words = size & ~std::size_t{3};
  for (std::size_t i = 0; i < words; i += 4) sum ^= le32(data + i);
  std::uint32_t last = 0;
  for (std::size_t i = words; i < size; ++i) last = last << 8 | data[i];
  return sum ^ last;
}

}  // namespace

namespace {

// A folder's blocks: where each one's header and data lie.
struct block {
  std::int64_t header;
  piece data;
};
// The pieces of the folder's data stream [from, from + size), in
// |file_pieces|; false when they lie past the folder's data.
bool pieces_of(const heap_list<block>& folder, std::size_t count, std::int64_t from, std::int64_t size,
               heap_list<piece>& file_pieces) {
  file_pieces.count = 0;
  std::int64_t stream = 0;
  for (std::size_t b = 0; b < count && size > 0; ++b) {
    const piece& d = folder[b].data;
    if (from < stream + d.size) {
      const std::int64_t skip = from > stream ? from - stream : 0;
      const std::int64_t n = d.size - skip < size ? d.size - skip : size;
      if (!file_pieces.push(piece{d.at + skip, n})) return false;
      from += n;
      size -= n;
    }
    stream += d.size;
  }
  return size == 0;
}

}  // namespace

bool plan_cab(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  if (region.size < static_cast<std::int64_t>(CAB_HEADER)) return false;
  bool failed = false;
  unsigned char h[CAB_HEADER + 24];
  const std::size_t head = region.size < static_cast<std::int64_t>(sizeof h) ? CAB_HEADER : sizeof h;
  if (!read_exact(region, 0, h, head, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  // The signature alone, as cabextract takes a cabinet: a version other
  // than 1.3 (every cabinet made) it only warns about.
  if (std::memcmp(h, "MSCF", 4) != 0) return false;
  const std::int64_t cabinet_size = le32(h + 8);
  if (cabinet_size > region.size || cabinet_size < static_cast<std::int64_t>(CAB_HEADER)) return false;
  const auto give_up = [answer, &failed, cabinet_size](container_status status) {
    return answer_with(answer, failed ? container_status::read_error : status, cabinet_size);
  };
  const std::uint32_t folders = le16(h + 26), flags = le16(h + 30), files = le16(h + 28);
  const std::int64_t files_at = le32(h + 16);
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
    at = past_string(region, at, MAX_STRING, &failed);
    if (at < 0) return give_up(container_status::unsupported);
  }
  container_status status = container_status::plain;
  // Per call, not shared: a cabinet may hold another.
  heap_list<block> blocks;
  heap_list<piece> file_pieces;
  for (std::uint32_t f = 0; f < folders; ++f, at += 8 + folder_reserve) {
    unsigned char folder[8];
    if (!read_exact(region, at, folder, sizeof folder, &failed)) return give_up(container_status::unsupported);
    std::int64_t next = le32(folder);
    const std::uint32_t count = le16(folder + 4), compression = le16(folder + 6) & COMPRESS_MASK;
    if (!blocks.resize(count)) return give_up(container_status::unsupported);
    bool changed = false;
    for (std::uint32_t b = 0; b < count; ++b) {
      unsigned char bh[BLOCK_HEADER];
      if (next > cabinet_size || !read_exact(region, next, bh, sizeof bh, &failed))
        return give_up(container_status::unsupported);
      const std::int64_t data = next + static_cast<std::int64_t>(BLOCK_HEADER + block_reserve);
      blocks[b] = block{next, piece{data, le16(bh + 4)}};
      // Over a block's header (its sum and sizes), or past the cabinet's
      // end: no checksum can be kept right.
      if (any_change_in(changes, next, data - next) || data + blocks[b].data.size > cabinet_size)
        return give_up(container_status::unsupported);
      changed = changed || any_change_in(changes, data, blocks[b].data.size);
      next = data + blocks[b].data.size;
    }
    if (!changed) continue;
    // Compressed bytes would be corrupted.
    if (compression != COMPRESS_NONE) return give_up(container_status::unsupported);
    // The folder's files that hold a change, planned as payloads first.
    std::int64_t entry = files_at;
    for (std::uint32_t i = 0; i < files; ++i) {
      unsigned char file[16];
      if (!read_exact(region, entry, file, sizeof file, &failed)) return give_up(container_status::unsupported);
      entry = past_string(region, entry + 16, MAX_STRING, &failed);
      if (entry < 0) return give_up(container_status::unsupported);
      if (le16(file + 8) != f) continue;
      if (!pieces_of(blocks, count, le32(file + 4), le32(file), file_pieces))
        return give_up(container_status::unsupported);
      const container_status inner = plan_payload(region, file_pieces.data, file_pieces.count, changes, context);
      if (inner != container_status::plain && inner != container_status::fixed) return give_up(inner);
      if (inner == container_status::fixed) status = inner;
    }
    // Then each changed block's sum, over its bytes as they will be.
    for (std::uint32_t b = 0; b < count; ++b) {
      const block& k = blocks[b];
      if (!any_change_in(changes, k.data.at, k.data.size)) continue;
      unsigned char bh[BLOCK_HEADER];
      if (!read_exact(region, k.header, bh, sizeof bh, &failed)) return give_up(container_status::unsupported);
      const std::uint32_t stored = le32(bh);
      if (stored == 0) continue;  // no sum kept
      const std::size_t size = static_cast<std::size_t>(k.data.size);
      if (size > MAX_CODE_PAGE || !read_exact(region, k.data.at, context.scratch->page, size, &failed))
        return give_up(container_status::unsupported);
      // Only a sum the verifier would take for right is updated: one
      // computed another way (over the reserve too) is refused.
      if (cab_checksum(bh + 4, 4, cab_checksum(context.scratch->page, size, 0)) != stored)
        return give_up(container_status::unsupported);
      if (!read_changed(region, changes, k.data.at, context.scratch->page, size, &failed))
        return give_up(container_status::unsupported);
      unsigned char sum[4];
      put_le32(sum, cab_checksum(bh + 4, 4, cab_checksum(context.scratch->page, size, 0)));
      if (!add_change(changes, k.header, bh, sum, 4)) return give_up(container_status::unsupported);
      status = container_status::fixed;
    }
  }
  return answer_with(answer, status, cabinet_size);
}

}  // namespace stamptag
