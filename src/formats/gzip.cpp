// A gzip member: its header, a deflate stream, then the CRC-32 and the
// size (modulo 2^32) of the data it inflates to. A compressor stores the
// bytes it cannot shrink as they are, in stored blocks: a change there is
// a change of the data, and gets the trailer's CRC updated from the
// changed bytes alone, at their place in the inflated data. The stream is
// inflated once to learn that place, that no later match copies a
// changed byte (its copy would change too), and what the data is: its
// first 64 KiB and last 128 KiB, with every stored block, are a view in which the
// formats inside (a cpio or tar archive, a ZIP) are planned first. A
// format there that needs a byte the view does not hold (in a compressed
// block), or a fix-up that would land in one, refuses the file; so does a
// change anywhere but in a stored block or the header. A header's CRC-16
// (FHCRC) is kept right for a change in its name or comment.

#include <algorithm>
#include <cstring>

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
  bit_reader(const file_reader& f, std::int64_t at) : file(f), next(at) {}

  const file_reader& file;
  std::int64_t next;  // the next byte to load
  std::uint64_t buffer = 0;
  int count = 0;
  bool failed = false;  // a read failed, or the stream ran past the region
  std::int64_t chunk_at = 0;
  std::size_t chunk_size = 0;
  // Each read twice the last, up to the buffer, from a small one after a
  // jump: past a stored block only its few bytes of the next header may be
  // wanted, and the walk should not read what it jumps over.
  std::size_t read_size = 512;
  static constexpr std::size_t CHUNK = 64 * 1024;
  heap_list<unsigned char> chunk;

  bool need(int n) {
    while (count < n) {
      if (next < chunk_at || next >= chunk_at + static_cast<std::int64_t>(chunk_size)) {
        const std::int64_t left = file.size - next;
        if (left <= 0) {
          failed = true;
          return false;
        }
        if (next != chunk_at + static_cast<std::int64_t>(chunk_size)) read_size = 512;
        else if (read_size < CHUNK) read_size *= 2;
        chunk_size = left < static_cast<std::int64_t>(read_size) ? static_cast<std::size_t>(left) : read_size;
        if (!chunk.reserve_unzeroed(CHUNK)) {
          failed = true;
          return false;
        }
        chunk_at = next;
        bool read_failed = false;
        if (!read_exact(file, next, chunk.data, chunk_size, &read_failed)) {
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
  // need(), but at the region's end false without failing the reader: the
  // last code of a stream may have fewer bits after it than a table takes.
  bool peek(int n) {
    if (count >= n) return true;
    if (next + (n - count + 7) / 8 > file.size) return false;
    return need(n);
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
// And a table for the codes of up to FAST_BITS bits, indexed by the next
// FAST_BITS bits of the stream: each entry the symbol and its code's
// length (0: a longer code, decoded bit by bit).
constexpr int FAST_BITS = 10;

struct huffman {
  short count[MAX_BITS + 1];
  short symbol[288];
  std::uint16_t fast[1 << FAST_BITS];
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
  // The canonical codes in order, each short one entered, its bits
  // reversed (the stream gives a code's first bit first), under every
  // value of the bits after it.
  for (std::uint16_t& e : h.fast) e = 0;
  int code = 0, index = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    for (int k = 0; k < h.count[len]; ++k, ++code, ++index) {
      if (len > FAST_BITS) continue;
      int reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
      for (int fill = reversed; fill < (1 << FAST_BITS); fill += 1 << len)
        h.fast[fill] = static_cast<std::uint16_t>(h.symbol[index] << 4 | len);
    }
    code <<= 1;
  }
  return true;
}

// The next symbol: from the table where the code is short, else bit by
// bit; -1 for a code that is not in |h|.
int decode(bit_reader& in, const huffman& h) {
  if (in.count >= FAST_BITS || in.peek(FAST_BITS)) {
    const std::uint16_t e = h.fast[in.buffer & ((1u << FAST_BITS) - 1)];
    if (e != 0) {
      in.buffer >>= (e & 15);
      in.count -= (e & 15);
      return e >> 4;
    }
  }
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

// The inflated data's first bytes that the view holds.
constexpr std::int64_t EDGE = 64 * 1024;
// The farthest back a match reaches, and the ring that keeps it: also the
// last bytes the view holds, more than a ZIP end record's search needs
// (its 22 bytes and a comment of up to 64 KiB).
constexpr std::int64_t WINDOW = 32 * 1024;
constexpr std::size_t RING = 128 * 1024;

// An inflated range that a change covers.
struct inflated_range {
  std::int64_t at, size;
};

// What the walk learns of a stream.
struct stream_walk {
  heap_list<stored_block> stored;
  std::int64_t inflated = 0;  // the data's size so far, then in all
  std::int64_t end = 0;       // past the stream's last byte
  // Inflated ranges that a change covers, for the matches to be held
  // against; a match into one refuses the file.
  heap_list<inflated_range> changed;
  bool copies_change = false;
  std::int64_t member_start = 0;  // the inflated offset where this member's data starts
  // The ring holds every byte before this that is still within its reach:
  // a stored block's are put there when the bit reader's buffer already
  // holds them, else read in before a compressed block needs them.
  std::int64_t ring_valid_to = 0;
  // The last RING bytes of the data (a match's source, the last EDGE),
  // where a compressed block wrote them; stored blocks' bytes are read
  // into it when a compressed block may copy them.
  heap_list<unsigned char> ring;
  // The first EDGE bytes where compressed blocks wrote them, |count| of
  // them spanned; a stored block's are in the file, and read from there.
  heap_list<unsigned char> first;
};

// The first stored block that ends past inflated offset |at|: the one
// that holds it, or the next; the count when there is none.
std::size_t stored_from(const stream_walk& w, std::int64_t at) {
  std::size_t lo = 0, hi = w.stored.count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (w.stored[mid].inflated_at + w.stored[mid].size <= at) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The inflated offset of the region's bytes [at, at + size), in one stored
// block; -1 when they are in none.
std::int64_t inflated_offset(const stream_walk& w, std::int64_t at, std::int64_t size) {
  // The blocks lie in the file in the order of their data: the last one
  // that starts at or before |at|.
  std::size_t lo = 0, hi = w.stored.count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (w.stored[mid].at <= at) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return -1;
  const stored_block& b = w.stored[lo - 1];
  return at + size <= b.at + b.size ? b.inflated_at + (at - b.at) : -1;
}

// Reads the stored blocks' bytes of inflated [from, to) into the ring.
bool fill_ring(const file_reader& region, stream_walk& w, std::int64_t from, std::int64_t to) {
  for (std::size_t k = stored_from(w, from); k < w.stored.count && w.stored[k].inflated_at < to; ++k) {
    const stored_block& b = w.stored[k];
    const std::int64_t start = std::max(from, b.inflated_at), stop = std::min(to, b.inflated_at + b.size);
    for (std::int64_t p = start; p < stop;) {
      const std::size_t slot = static_cast<std::size_t>(p) % RING;
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(stop - p, static_cast<std::int64_t>(RING - slot)));
      bool failed = false;
      if (!read_exact(region, b.at + (p - b.inflated_at), w.ring.data + slot, n, &failed)) return false;
      p += static_cast<std::int64_t>(n);
    }
  }
  return true;
}

bool symbols(bit_reader& in, stream_walk& w, const huffman& lengths, const huffman& distances) {
  unsigned char* const ring = w.ring.data;
  for (;;) {
    const int s = decode(in, lengths);
    if (s < 0) return false;
    if (s < 256) {
      if (w.inflated < EDGE) w.first[static_cast<std::size_t>(w.inflated)] = static_cast<unsigned char>(s);
      ring[static_cast<std::size_t>(w.inflated++) % RING] = static_cast<unsigned char>(s);
      continue;
    }
    if (s == 256) return true;
    const int l = s - 257;
    if (l >= 29) return false;
    const std::int64_t length = LENGTH_BASE[l] + static_cast<std::int64_t>(in.bits(LENGTH_EXTRA[l]));
    const int d = decode(in, distances);
    if (d < 0 || d >= 30) return false;
    const std::int64_t distance = DISTANCE_BASE[d] + static_cast<std::int64_t>(in.bits(DISTANCE_EXTRA[d]));
    if (in.failed || distance > w.inflated - w.member_start || distance > WINDOW) return false;
    const std::int64_t from = w.inflated - distance;
    for (std::size_t i = 0; i < w.changed.count; ++i)
      if (overlaps(from, length < distance ? length : distance, w.changed[i].at, w.changed[i].size)) w.copies_change = true;
    for (std::int64_t k = 0; k < length; ++k, ++w.inflated) {
      const unsigned char byte = ring[static_cast<std::size_t>(w.inflated - distance) % RING];
      ring[static_cast<std::size_t>(w.inflated) % RING] = byte;
      if (w.inflated < EDGE) w.first[static_cast<std::size_t>(w.inflated)] = byte;
    }
  }
}

// Inflates the deflate stream at |at|; false when it is not one. The
// inflated ranges of the changes in its stored blocks are held against
// every match.
bool walk_stream(const file_reader& region, std::int64_t at, const change_list& changes, stream_walk& w) {
  // Neither is read but where the walk wrote it: the ring within
  // ring_valid_to and where compressed blocks wrote, the first bytes where
  // compressed blocks did (a stored block's are read from the file).
  if (!w.ring.reserve_unzeroed(RING) || !w.first.reserve_unzeroed(static_cast<std::size_t>(EDGE))) return false;
  w.member_start = w.inflated;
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
      (void)in.align();
      const unsigned length = in.bits(16), complement = in.bits(16);
      if (in.failed || (length ^ complement) != 0xffff) return false;
      const std::int64_t data = in.align(), size = length;
      if (size > region.size - data) return false;
      if (!w.stored.push(stored_block{data, size, w.inflated})) return false;
      for (std::size_t i = 0; i < changes.count; ++i) {
        const change& c = changes.items[i];
        if (c.offset >= data && c.offset + static_cast<std::int64_t>(c.size) <= data + size)
          if (!w.changed.push(inflated_range{w.inflated + (c.offset - data), static_cast<std::int64_t>(c.size)}))
            return false;
      }
      if (w.ring_valid_to == w.inflated && data >= in.chunk_at &&
          data + size <= in.chunk_at + static_cast<std::int64_t>(in.chunk_size)) {
        for (std::int64_t k = 0; k < size; ++k)
          w.ring[static_cast<std::size_t>(w.inflated + k) % RING] = in.chunk[static_cast<std::size_t>(data - in.chunk_at + k)];
        w.ring_valid_to = w.inflated + size;
      }
      w.inflated += size;
      in.next = data + size;
      continue;
    }
    // A compressed block may copy the last WINDOW bytes: those of stored
    // blocks not yet in the ring are read into it now.
    // (As far back as the ring reaches, not only a match's reach: the ring
    // is the view's last bytes too, and stays valid only if whole.)
    const std::int64_t ring = static_cast<std::int64_t>(RING);
    const std::int64_t back = std::max(w.inflated > ring ? w.inflated - ring : 0, w.ring_valid_to);
    if (back < w.inflated && !fill_ring(region, w, back, w.inflated)) return false;
    w.ring_valid_to = w.inflated;
    if (type == 1) {
      if (!symbols(in, w, fixed_lengths, fixed_distances)) return false;
      w.ring_valid_to = w.inflated;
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
    w.ring_valid_to = w.inflated;
  }
  w.end = in.align();
  if (in.failed) return false;
  w.first.count = static_cast<std::size_t>(std::min(w.inflated, EDGE));
  return true;
}

// The inflated data as the walk saw it: its first EDGE bytes, its last
// RING, and every stored block's, read from the file. A read of any other
// byte fails, and says so in |unseen|.
struct inflated_view {
  const file_reader* region;
  const stream_walk* w;
  bool unseen;
};

bool read_inflated(void* context, std::int64_t offset, unsigned char* out, std::size_t size, std::size_t* got) {
  auto* v = static_cast<inflated_view*>(context);
  const stream_walk& w = *v->w;
  *got = 0;
  const std::int64_t total = w.inflated, ring_from = total > static_cast<std::int64_t>(RING) ? total - static_cast<std::int64_t>(RING) : 0;
  while (size > 0 && offset < total) {
    std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(size), total - offset);
    const std::size_t k = stored_from(w, offset);
    if (k < w.stored.count && w.stored[k].inflated_at <= offset) {
      // A stored block's bytes, from the file: the walk copies them into
      // neither the first bytes nor the ring, which hold what compressed
      // blocks wrote.
      const stored_block& b = w.stored[k];
      n = std::min(n, b.inflated_at + b.size - offset);
      std::size_t part = 0;
      if (!v->region->read(v->region->context, b.at + (offset - b.inflated_at), out, static_cast<std::size_t>(n), &part))
        return false;
      if (part < static_cast<std::size_t>(n)) {
        *got += part;
        return true;
      }
    } else {
      // Compressed blocks' bytes, up to the next stored block.
      if (k < w.stored.count) n = std::min(n, w.stored[k].inflated_at - offset);
      if (offset < static_cast<std::int64_t>(w.first.count)) {
        n = std::min<std::int64_t>(n, static_cast<std::int64_t>(w.first.count) - offset);
        std::memcpy(out, w.first.data + offset, static_cast<std::size_t>(n));
      } else if (offset >= ring_from) {
        const std::size_t slot = static_cast<std::size_t>(offset) % RING;
        n = std::min<std::int64_t>(n, static_cast<std::int64_t>(RING - slot));
        std::memcpy(out, w.ring.data + slot, static_cast<std::size_t>(n));
      } else {
        v->unseen = true;
        return false;
      }
    }
    out += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

// One member of a run of them: where its parts lie, and its share of the
// inflated data.
struct member {
  std::int64_t start, header_crc_at, trailer_at;
  std::int64_t inflated_start, inflated_end;
  unsigned flags;
};

enum class walk_result { not_gzip, broken, walked };

// The members from the region's start, one after another (a writer that
// compresses in pieces, BGZF, a parallel gzip: their data is one stream
// to every reader, and a tar or cpio archive runs on across them), each
// inflated into |w| in turn; |*end| past the last.
walk_result walk_members(const file_reader& region, const change_list& changes, stream_walk& w,
                         heap_list<member>& members, std::int64_t* end) {
  members.count = 0;
  std::int64_t at = 0;
  for (;;) {
    bool failed = false;
    unsigned char h[10];
    if (!read_exact(region, at, h, sizeof h, &failed) || h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 ||
        (h[3] & RESERVED) != 0) {
      if (failed) return walk_result::broken;
      if (at == 0) return walk_result::not_gzip;
      break;  // the run ends: what follows is the next format's
    }
    member m{at, 0, 0, w.inflated, 0, h[3]};
    std::int64_t data = at + static_cast<std::int64_t>(sizeof h);
    if ((m.flags & FEXTRA) != 0) {
      unsigned char n[2];
      if (!read_exact(region, data, n, 2, &failed)) return walk_result::broken;
      data += 2 + le16(n);
    }
    if ((m.flags & FNAME) != 0 && (data = past_string(region, data, region.size, &failed)) < 0) return walk_result::broken;
    if ((m.flags & FCOMMENT) != 0 && (data = past_string(region, data, region.size, &failed)) < 0) return walk_result::broken;
    m.header_crc_at = data;
    if ((m.flags & FHCRC) != 0) data += 2;
    if (data > region.size || !walk_stream(region, data, changes, w)) return walk_result::broken;
    unsigned char trailer[8];
    if (!read_exact(region, w.end, trailer, sizeof trailer, &failed) ||
        le32(trailer + 4) != static_cast<std::uint32_t>(w.inflated - m.inflated_start))
      return walk_result::broken;
    m.trailer_at = w.end;
    m.inflated_end = w.inflated;
    if (!members.push(m)) return walk_result::broken;
    at = w.end + 8;
  }
  *end = at;
  return walk_result::walked;
}

// The member that holds the region's offset |at|.
const member* member_at(const heap_list<member>& members, std::int64_t at) {
  for (const member& m : members)
    if (at >= m.start && at < m.trailer_at + 8) return &m;
  return nullptr;
}

}  // namespace

bool plan_gzip(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  const auto refuse = [answer, &region](container_status s) { return answer_with(answer, s, region.size); };
  stream_walk w;
  heap_list<member> members;
  std::int64_t run_end = 0;
  switch (walk_members(region, changes, w, members, &run_end)) {
    case walk_result::not_gzip: return false;
    case walk_result::broken: return refuse(container_status::unsupported);
    case walk_result::walked: break;
  }
  if (!any_change_in(changes, 0, run_end)) return answer_with(answer, container_status::plain, run_end);
  if (w.copies_change) return refuse(container_status::unsupported);
  // Where each change lies: in a member's header (its name, its comment),
  // or in a stored block; anywhere else the stream would be corrupted.
  const auto in_header = [](const member& m, const change& c) {
    return c.offset >= m.start + 10 && c.offset + static_cast<std::int64_t>(c.size) <= m.header_crc_at;
  };
  // The data's own formats first, in the view: the changes in stored
  // blocks handed down at their inflated offsets, their fix-ups handed
  // back where a stored block holds them.
  change_list inner{};
  for (std::size_t i = 0; i < changes.count; ++i) {
    const change& c = changes.items[i];
    const std::int64_t size = static_cast<std::int64_t>(c.size);
    if (!overlaps(c.offset, size, 0, run_end)) continue;
    const member* m = member_at(members, c.offset);
    if (m != nullptr && in_header(*m, c)) continue;
    const std::int64_t inflated = inflated_offset(w, c.offset, size);
    if (inflated < 0 || !add_change(inner, inflated, c.old_bytes, c.bytes, c.size))
      return refuse(container_status::unsupported);
  }
  container_status status = container_status::plain;
  if (inner.count > 0) {
    if (context.depth >= 8) return refuse(container_status::unsupported);
    inflated_view view{&region, &w, false};
    const file_reader data{read_inflated, &view, w.inflated};
    const std::size_t handed = inner.count;
    ++context.depth;
    status = plan_region(data, inner, context);
    --context.depth;
    if (status != container_status::plain && status != container_status::fixed)
      return refuse(status == container_status::read_error && view.unseen ? container_status::unsupported : status);
    for (std::size_t i = handed; i < inner.count; ++i) {
      const change& c = inner.items[i];
      const std::size_t k = stored_from(w, c.offset);
      if (k == w.stored.count || w.stored[k].inflated_at > c.offset ||
          c.offset + static_cast<std::int64_t>(c.size) > w.stored[k].inflated_at + w.stored[k].size ||
          !add_change(changes, w.stored[k].at + (c.offset - w.stored[k].inflated_at), c.old_bytes, c.bytes, c.size))
        return refuse(container_status::unsupported);
    }
    // Their fix-ups must not be copied by a later match either.
    if (inner.count > handed) {
      stream_walk again;
      heap_list<member> again_members;
      std::int64_t again_end = 0;
      if (walk_members(region, changes, again, again_members, &again_end) != walk_result::walked ||
          again.copies_change)
        return refuse(container_status::unsupported);
    }
  }
  // Each member's trailer CRC over the changes in its data, and its
  // header's CRC-16 over those in its header.
  bool failed = false;
  for (const member& m : members) {
    unsigned char trailer[4];
    if (!read_exact(region, m.trailer_at, trailer, sizeof trailer, &failed)) return refuse(container_status::read_error);
    std::uint32_t crc = le32(trailer);
    bool header_changed = false;
    for (std::size_t i = 0; i < changes.count; ++i) {
      const change& c = changes.items[i];
      const std::int64_t size = static_cast<std::int64_t>(c.size);
      if (!overlaps(c.offset, size, m.start, m.trailer_at + 8 - m.start)) continue;
      if (in_header(m, c)) {
        header_changed = true;
        continue;
      }
      const std::int64_t inflated = inflated_offset(w, c.offset, size);
      if (inflated < m.inflated_start || inflated + size > m.inflated_end) return refuse(container_status::unsupported);
      crc = updated_crc32(crc, c.old_bytes, c.bytes, c.size, static_cast<std::uint64_t>(m.inflated_end - inflated - size));
    }
    if (crc != le32(trailer)) {
      unsigned char bytes[4];
      put_le32(bytes, crc);
      if (!add_change(changes, m.trailer_at, trailer, bytes, 4)) return refuse(container_status::unsupported);
      status = container_status::fixed;
    }
    if (header_changed && (m.flags & FHCRC) != 0) {
      // The header's CRC-16: the low half of the CRC-32 of the header's
      // bytes before it, as they will be. One that does not match the
      // header as it is now refuses the file, as gzip -t refuses it.
      heap_list<unsigned char> header;
      unsigned char old_crc[2], new_crc[2];
      if (!header.resize(static_cast<std::size_t>(m.header_crc_at - m.start)) ||
          !read_exact(region, m.start, header.data, header.count, &failed) ||
          !read_exact(region, m.header_crc_at, old_crc, 2, &failed))
        return refuse(container_status::unsupported);
      if ((crc32(0, header.data, header.count) & 0xffff) != le16(old_crc)) return refuse(container_status::unsupported);
      apply_changes(changes, m.start, header.data, header.count);
      const std::uint32_t sum = crc32(0, header.data, header.count);
      new_crc[0] = static_cast<unsigned char>(sum);
      new_crc[1] = static_cast<unsigned char>(sum >> 8);
      if (!add_change(changes, m.header_crc_at, old_crc, new_crc, 2)) return refuse(container_status::unsupported);
      status = container_status::fixed;
    }
  }
  return answer_with(answer, status, run_end);
}

}  // namespace stamptag
