// A gzip member: its header, a deflate stream, then the CRC-32 and the
// size (modulo 2^32) of the data it inflates to. A compressor stores the
// bytes it cannot shrink as they are, in stored blocks: a change there is
// a change of the data, and gets the trailer's CRC updated from the
// changed bytes alone, at their place in the inflated data. The stream is
// walked block by block and symbol by symbol, without inflating a byte,
// to learn that place, and that no later match copies a changed byte (its
// copy would change too): one that does, or a change anywhere else in the
// stream, is refused. A stream stored whole (level 0) is also a payload:
// the formats inside it (a tar archive's header sums) are planned first.
// A header's CRC-16 (FHCRC) is kept right for a change in its name or
// comment.

#include <cstring>
#include <vector>

#include "../crc32.hpp"
#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr unsigned FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16, RESERVED = 0xe0;
constexpr int MAX_BITS = 15;

// The stream's bits, least significant first, read through a buffer.
struct bit_reader {
  const file_reader& file;
  std::int64_t next;  // the next byte to load
  std::uint64_t buffer = 0;
  int count = 0;
  bool failed = false;  // a read failed, or the stream ran past the region
  std::int64_t chunk_at = 0;
  std::size_t chunk_size = 0;
  std::vector<unsigned char> chunk = std::vector<unsigned char>(64 * 1024);

  bool need(int n) {
    while (count < n) {
      if (next < chunk_at || next >= chunk_at + static_cast<std::int64_t>(chunk_size)) {
        const std::int64_t left = file.size - next;
        if (left <= 0) {
          failed = true;
          return false;
        }
        chunk_size = left < static_cast<std::int64_t>(chunk.size()) ? static_cast<std::size_t>(left) : chunk.size();
        chunk_at = next;
        bool read_failed = false;
        if (!read_exact(file, next, chunk.data(), chunk_size, &read_failed)) {
          chunk_size = 0;
          failed = true;
          return false;
        }
      }
      buffer |= std::uint64_t{chunk[static_cast<std::size_t>(next - chunk_at)]} << count;
      ++next;
      count += 8;
    }
    return true;
  }
  unsigned bits(int n) {
    if (!need(n)) return 0;
    const unsigned v = static_cast<unsigned>(buffer & ((std::uint64_t{1} << n) - 1));
    buffer >>= n;
    count -= n;
    return v;
  }
  // To the next byte's boundary: the offset of the first byte not taken.
  std::int64_t align() {
    next -= count / 8;
    buffer = 0;
    count = 0;
    return next;
  }
};

// A canonical Huffman code: how many codes of each length, and the
// symbols in code order.
struct huffman {
  short count[MAX_BITS + 1];
  short symbol[288];
};

// Builds |h| from |lengths|; false for a code that is over-subscribed
// (an incomplete one is allowed, as zlib allows it for one distance).
bool build(huffman& h, const short* lengths, int n) {
  for (short& c : h.count) c = 0;
  for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
  if (h.count[0] == n) return true;
  int left = 1;
  for (int len = 1; len <= MAX_BITS; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  short offsets[MAX_BITS + 1];
  offsets[1] = 0;
  for (int len = 1; len < MAX_BITS; ++len) offsets[len + 1] = static_cast<short>(offsets[len] + h.count[len]);
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) h.symbol[offsets[lengths[s]]++] = static_cast<short>(s);
  return true;
}

// The next symbol, bit by bit; -1 for a code that is not in |h|.
int decode(bit_reader& in, const huffman& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    code |= static_cast<int>(in.bits(1));
    if (in.failed) return -1;
    const int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

constexpr short LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr short LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr short DISTANCE_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                     193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr short DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A stored block's bytes: where they lie, and where in the inflated data.
struct stored_block {
  std::int64_t at, size, inflated_at;
};

// What the walk learns of a stream.
struct stream_walk {
  std::vector<stored_block> stored;
  bool all_stored = true;
  std::int64_t inflated = 0;  // the data's size
  std::int64_t end = 0;       // past the stream's last byte
  // Inflated ranges that a change covers, for the matches to be held
  // against; a match into one refuses the file.
  std::vector<std::pair<std::int64_t, std::int64_t>> changed;
  bool copies_change = false;
};

// The inflated offset of the region's offset |at|, in a stored block; -1
// when it is in none.
std::int64_t inflated_offset(const stream_walk& w, std::int64_t at, std::int64_t size) {
  for (const stored_block& b : w.stored)
    if (at >= b.at && at + size <= b.at + b.size) return b.inflated_at + (at - b.at);
  return -1;
}

bool symbols(bit_reader& in, stream_walk& w, const huffman& lengths, const huffman& distances) {
  for (;;) {
    const int s = decode(in, lengths);
    if (s < 0) return false;
    if (s < 256) {
      ++w.inflated;
      continue;
    }
    if (s == 256) return true;
    const int l = s - 257;
    if (l >= 29) return false;
    const std::int64_t length = LENGTH_BASE[l] + static_cast<std::int64_t>(in.bits(LENGTH_EXTRA[l]));
    const int d = decode(in, distances);
    if (d < 0 || d >= 30) return false;
    const std::int64_t distance = DISTANCE_BASE[d] + static_cast<std::int64_t>(in.bits(DISTANCE_EXTRA[d]));
    if (in.failed || distance > w.inflated) return false;
    const std::int64_t from = w.inflated - distance;
    for (const auto& c : w.changed)
      if (overlaps(from, length < distance ? length : distance, c.first, c.second)) w.copies_change = true;
    w.inflated += length;
  }
}

// Walks the deflate stream at |at|; false when it is not one.
bool walk_stream(const file_reader& region, std::int64_t at, const change_list& changes, stream_walk& w) {
  bit_reader in{region, at};
  static const huffman fixed_lengths = [] {
    huffman h{};
    short lengths[288];
    for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    (void)build(h, lengths, 288);
    return h;
  }();
  static const huffman fixed_distances = [] {
    huffman h{};
    short lengths[30];
    for (short& l : lengths) l = 5;
    (void)build(h, lengths, 30);
    return h;
  }();
  for (bool last = false; !last;) {
    last = in.bits(1) != 0;
    const unsigned type = in.bits(2);
    if (in.failed) return false;
    if (type == 0) {
      const std::int64_t header = in.align();
      unsigned char lens[4];
      bool failed = false;
      if (!read_exact(region, header, lens, sizeof lens, &failed) || (le16(lens) ^ le16(lens + 2)) != 0xffff)
        return false;
      const std::int64_t data = header + 4, size = le16(lens);
      if (size > region.size - data) return false;
      w.stored.push_back(stored_block{data, size, w.inflated});
      for (std::size_t i = 0; i < changes.count; ++i) {
        const change& c = changes.items[i];
        if (c.offset >= data && c.offset + static_cast<std::int64_t>(c.size) <= data + size)
          w.changed.emplace_back(w.inflated + (c.offset - data), static_cast<std::int64_t>(c.size));
      }
      w.inflated += size;
      in.next = data + size;
      continue;
    }
    w.all_stored = false;
    if (type == 1) {
      if (!symbols(in, w, fixed_lengths, fixed_distances)) return false;
      continue;
    }
    if (type != 2) return false;
    const int nlen = static_cast<int>(in.bits(5)) + 257, ndist = static_cast<int>(in.bits(5)) + 1,
              ncode = static_cast<int>(in.bits(4)) + 4;
    if (in.failed || nlen > 286 || ndist > 30) return false;
    constexpr short ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    short lengths[320] = {};
    for (int i = 0; i < ncode; ++i) lengths[ORDER[i]] = static_cast<short>(in.bits(3));
    huffman code_lengths{};
    if (in.failed || !build(code_lengths, lengths, 19)) return false;
    for (int i = 0; i < nlen + ndist;) {
      const int s = decode(in, code_lengths);
      if (s < 0) return false;
      if (s < 16) {
        lengths[i++] = static_cast<short>(s);
        continue;
      }
      short repeat = 0;
      int times = 0;
      if (s == 16) {
        if (i == 0) return false;
        repeat = lengths[i - 1];
        times = 3 + static_cast<int>(in.bits(2));
      } else if (s == 17) {
        times = 3 + static_cast<int>(in.bits(3));
      } else {
        times = 11 + static_cast<int>(in.bits(7));
      }
      if (in.failed || i + times > nlen + ndist) return false;
      while (times-- > 0) lengths[i++] = repeat;
    }
    if (lengths[256] == 0) return false;  // no end of block
    huffman literal_lengths{}, distances{};
    if (!build(literal_lengths, lengths, nlen) || !build(distances, lengths + nlen, ndist)) return false;
    if (!symbols(in, w, literal_lengths, distances)) return false;
  }
  w.end = in.align();
  return !in.failed;
}

// The offset past the NUL-terminated string at |at|, or -1.
std::int64_t past_string(const file_reader& region, std::int64_t at, bool* failed) {
  unsigned char bytes[256];
  for (;;) {
    const std::int64_t left = region.size - at;
    if (left <= 0) return -1;
    const std::size_t n = left < 256 ? static_cast<std::size_t>(left) : sizeof bytes;
    if (!read_exact(region, at, bytes, n, failed)) return -1;
    const void* nul = std::memchr(bytes, 0, n);
    if (nul != nullptr) return at + (static_cast<const unsigned char*>(nul) - bytes) + 1;
    at += static_cast<std::int64_t>(n);
  }
}

}  // namespace

bool plan_gzip(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  bool failed = false;
  unsigned char h[10];
  if (!read_exact(region, 0, h, sizeof h, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & RESERVED) != 0) return false;
  const auto refuse = [answer, &region](container_status s) { return answer_with(answer, s, region.size); };
  const unsigned flags = h[3];
  std::int64_t at = sizeof h;
  if ((flags & FEXTRA) != 0) {
    unsigned char n[2];
    if (!read_exact(region, at, n, 2, &failed)) return refuse(container_status::unsupported);
    at += 2 + le16(n);
  }
  if ((flags & FNAME) != 0 && (at = past_string(region, at, &failed)) < 0) return refuse(container_status::unsupported);
  if ((flags & FCOMMENT) != 0 && (at = past_string(region, at, &failed)) < 0)
    return refuse(container_status::unsupported);
  const std::int64_t header_crc_at = at;
  if ((flags & FHCRC) != 0) at += 2;
  if (at > region.size) return refuse(container_status::unsupported);
  stream_walk w;
  if (!walk_stream(region, at, changes, w)) return refuse(failed ? container_status::read_error : container_status::unsupported);
  unsigned char trailer[8];
  if (!read_exact(region, w.end, trailer, sizeof trailer, &failed) ||
      le32(trailer + 4) != static_cast<std::uint32_t>(w.inflated))
    return refuse(container_status::unsupported);
  const std::int64_t member_end = w.end + 8;
  if (!any_change_in(changes, 0, member_end)) return answer_with(answer, container_status::plain, member_end);
  if (w.copies_change) return refuse(container_status::unsupported);
  // A stream stored whole is its data: the formats inside first.
  container_status status = container_status::plain;
  if (w.all_stored) {
    std::vector<piece> pieces;
    for (const stored_block& b : w.stored)
      if (b.size > 0) pieces.push_back(piece{b.at, b.size});
    status = plan_payload(region, pieces.data(), pieces.size(), changes, context);
    if (status != container_status::plain && status != container_status::fixed) return refuse(status);
  }
  // Every change in the header, or in a stored block's bytes.
  std::uint32_t crc = le32(trailer);
  bool in_header = false;
  for (std::size_t i = 0; i < changes.count; ++i) {
    const change& c = changes.items[i];
    const std::int64_t size = static_cast<std::int64_t>(c.size);
    if (!overlaps(c.offset, size, 0, member_end)) continue;
    if (c.offset + size <= header_crc_at && c.offset >= static_cast<std::int64_t>(sizeof h)) {
      in_header = true;
      continue;
    }
    const std::int64_t inflated = inflated_offset(w, c.offset, size);
    if (inflated < 0) return refuse(container_status::unsupported);
    crc = updated_crc32(crc, c.old_bytes, c.bytes, c.size, static_cast<std::uint64_t>(w.inflated - inflated - size));
  }
  if (crc != le32(trailer)) {
    unsigned char bytes[4];
    put_le32(bytes, crc);
    if (!add_change(changes, w.end, trailer, bytes, 4)) return refuse(container_status::unsupported);
    status = container_status::fixed;
  }
  if (in_header && (flags & FHCRC) != 0) {
    // The header's CRC-16: the low half of the CRC-32 of the header's
    // bytes before it, as they will be.
    std::vector<unsigned char> header(static_cast<std::size_t>(header_crc_at));
    unsigned char old_crc[2], new_crc[2];
    if (!read_changed(region, changes, 0, header.data(), header.size(), &failed) ||
        !read_exact(region, header_crc_at, old_crc, 2, &failed))
      return refuse(container_status::unsupported);
    const std::uint32_t sum = crc32(0, header.data(), header.size());
    new_crc[0] = static_cast<unsigned char>(sum);
    new_crc[1] = static_cast<unsigned char>(sum >> 8);
    if (!add_change(changes, header_crc_at, old_crc, new_crc, 2)) return refuse(container_status::unsupported);
    status = container_status::fixed;
  }
  return answer_with(answer, status, member_end);
}

}  // namespace stamptag
