// Searching a buffer for the placeholder: the portable reference, and the
// SSE2, AVX2 (x86-64) and NEON (ARM64) variants that must agree with it,
// with the dispatcher that picks the fastest this CPU runs.
#include "search.hpp"

#include <cstdint>
#include <cstring>

#include "cpu.hpp"
#include "field.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace stamptag {
namespace {

constexpr std::size_t N = STAMP_FIELD_SIZE;
const unsigned char* const NEEDLE =
    reinterpret_cast<const unsigned char*>(PLACEHOLDER_TEXT);

// The plain search compares two bytes of the placeholder and checks all 28
// only where both agree. "/Y" is rare in program images and in source text
// alike (in 64 MiB of each: 35 and 1 times), and neither is the first
// byte, so runs of 'C' or "CO" never get past the filter.
constexpr std::size_t RARE_1 = 17;  // '/'
constexpr std::size_t RARE_2 = 18;  // 'Y'
static_assert(RARE_1 < N && RARE_2 < N);

inline bool matches_at(const unsigned char* p) {
  return std::memcmp(p, NEEDLE, N) == 0;
}

}  // namespace

std::size_t find_field_portable(const unsigned char* data, std::size_t size) {
  if (size < N) return NOT_FOUND;
  const std::size_t last = size - N;
  for (std::size_t i = 0; i <= last; ++i) {
    if (data[i + RARE_1] == NEEDLE[RARE_1] &&
        data[i + RARE_2] == NEEDLE[RARE_2] && matches_at(data + i))
      return i;
  }
  return NOT_FOUND;
}

#if defined(__x86_64__) || defined(__aarch64__)

namespace {

// The vector variants (SSE2, AVX2, NEON) test 16-bit words at even offsets
// of the buffer.
// The placeholder holds "/Y" at 17 and "YY" at 18, so wherever it starts,
// one of the two pairs lies on an even offset: a "YY" word at q marks a
// candidate start q - 18, a "/Y" word at q a start q - 17. One load and two
// compares cover 32 candidate starts per 32 bytes, and both pairs are rare
// in program images and in text alike (in 64 MiB of each, "YY" 172 and 10
// times).
constexpr std::size_t PAIR_AT = 17;  // "/Y"; "YY" follows at 18
static_assert(PAIR_AT % 2 == 1 && PAIR_AT + 2 < N);

inline std::uint16_t word_at(std::size_t i) {
  return static_cast<std::uint16_t>(NEEDLE[i] | (NEEDLE[i + 1] << 8));
}

constexpr std::size_t FIRST = PAIR_AT + 1;  // word offset of start 0's "YY"

// The first offset from FIRST on at which |data| + offset is aligned to
// |width|: aligned loads never straddle cache lines, and the word parity
// the scheme needs is then the address's own.
inline std::size_t aligned_start(const unsigned char* data, std::size_t width) {
  const std::size_t mis = reinterpret_cast<std::uintptr_t>(data + FIRST) & (width - 1);
  return FIRST + (mis == 0 ? 0 : width - mis);
}

// The starts before the first aligned block, |o| - FIRST of them, one by
// one.
inline std::size_t early_starts(const unsigned char* data, std::size_t size, std::size_t o) {
  const std::size_t end = o - FIRST + N - 1;
  return find_field_portable(data, end < size ? end : size);
}

// The lowest start from |from| on, searched with |search|: the few starts
// a vector loop leaves after its last whole block.
inline std::size_t find_from(std::size_t (*search)(const unsigned char*, std::size_t),
                             const unsigned char* data, std::size_t size, std::size_t from) {
  if (from >= size) return NOT_FOUND;
  const std::size_t hit = search(data + from, size - from);
  return hit == NOT_FOUND ? NOT_FOUND : from + hit;
}

}  // namespace

#endif  // __x86_64__ || __aarch64__

#if defined(__x86_64__)

namespace {

// Checks the candidate starts of |mask| (bit j = start base + j) in
// increasing order, up to |last|, so the first confirmed one is the lowest.
inline std::size_t confirm(const unsigned char* data, std::size_t base,
                           std::uint64_t mask, std::size_t last) {
  while (mask != 0) {
    const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(mask));
    if (at > last) return NOT_FOUND;
    if (matches_at(data + at)) return at;
    mask &= mask - 1;
  }
  return NOT_FOUND;
}

// Even bits: "YY" words (start q - 18); odd bits: "/Y" words (q - 17).
constexpr std::uint64_t EVEN_BITS = 0x5555555555555555ull;

inline std::uint64_t starts(unsigned first_pair_bits, unsigned second_pair_bits) {
  return (second_pair_bits & EVEN_BITS) | (first_pair_bits & ~EVEN_BITS);
}

}  // namespace

std::size_t find_field_sse2(const unsigned char* data, std::size_t size) {
  constexpr std::size_t W = 16;
  if (size < N) return NOT_FOUND;
  const std::size_t last = size - N;
  const __m128i first_pair = _mm_set1_epi16(static_cast<short>(word_at(PAIR_AT)));
  const __m128i second_pair = _mm_set1_epi16(static_cast<short>(word_at(PAIR_AT + 1)));
  std::size_t o = aligned_start(data, W);
  const std::size_t head = early_starts(data, size, o);
  if (head != NOT_FOUND) return head;
  for (; o + 2 * W <= size; o += 2 * W) {
    __m128i v0 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + o));
    __m128i v1 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + o + W));
    __asm__("" : "+x"(v0), "+x"(v1));  // one load per block, as in avx2
    const __m128i a0 = _mm_cmpeq_epi16(v0, first_pair), b0 = _mm_cmpeq_epi16(v0, second_pair);
    const __m128i a1 = _mm_cmpeq_epi16(v1, first_pair), b1 = _mm_cmpeq_epi16(v1, second_pair);
    // One branch per 32 starts; the masks are only built on a hit.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a0, b0), _mm_or_si128(a1, b1))) == 0)
      continue;
    const unsigned a = static_cast<unsigned>(_mm_movemask_epi8(a0)) |
                       static_cast<unsigned>(_mm_movemask_epi8(a1)) << W;
    const unsigned b = static_cast<unsigned>(_mm_movemask_epi8(b0)) |
                       static_cast<unsigned>(_mm_movemask_epi8(b1)) << W;
    const std::size_t hit = confirm(data, o - FIRST, starts(a, b), last);
    if (hit != NOT_FOUND) return hit;
  }
  return find_from(find_field_portable, data, size, o - FIRST);
}

// How far ahead of its loads the AVX2 loop asks for the data. The
// hardware prefetchers stop at each 4 KiB page; a prefetch 1 KiB ahead
// carries the stream across, and brought the loop from 70-84% of a plain
// load loop's speed out of cache to 95-98% (README's Performance
// section); 512 bytes is too close to help, 4 KiB ahead too far.
constexpr std::size_t PREFETCH_AHEAD = 1024;

__attribute__((target("avx2"))) std::size_t find_field_avx2(
    const unsigned char* data, std::size_t size) {
  constexpr std::size_t W = 32;
  if (size < N) return NOT_FOUND;
  const std::size_t last = size - N;
  const __m256i first_pair = _mm256_set1_epi16(static_cast<short>(word_at(PAIR_AT)));
  const __m256i second_pair = _mm256_set1_epi16(static_cast<short>(word_at(PAIR_AT + 1)));
  const auto bits = [](__m256i m) __attribute__((target("avx2"))) {
    return static_cast<unsigned>(_mm256_movemask_epi8(m));
  };
  std::size_t o = aligned_start(data, W);
  const std::size_t head = early_starts(data, size, o);
  if (head != NOT_FOUND) return head;
  for (; o + 4 * W <= size; o += 4 * W) {
    _mm_prefetch(reinterpret_cast<const char*>(data + o) + PREFETCH_AHEAD, _MM_HINT_T0);
    __m256i v0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(data + o));
    __m256i v1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(data + o + W));
    __m256i v2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(data + o + 2 * W));
    __m256i v3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(data + o + 3 * W));
    // Keep each block in a register: folded into both compares, every
    // block would be loaded twice.
    __asm__("" : "+x"(v0), "+x"(v1), "+x"(v2), "+x"(v3));
    const __m256i a0 = _mm256_cmpeq_epi16(v0, first_pair), b0 = _mm256_cmpeq_epi16(v0, second_pair);
    const __m256i a1 = _mm256_cmpeq_epi16(v1, first_pair), b1 = _mm256_cmpeq_epi16(v1, second_pair);
    const __m256i a2 = _mm256_cmpeq_epi16(v2, first_pair), b2 = _mm256_cmpeq_epi16(v2, second_pair);
    const __m256i a3 = _mm256_cmpeq_epi16(v3, first_pair), b3 = _mm256_cmpeq_epi16(v3, second_pair);
    const __m256i any = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(a0, b0), _mm256_or_si256(a1, b1)),
        _mm256_or_si256(_mm256_or_si256(a2, b2), _mm256_or_si256(a3, b3)));
    if (_mm256_testz_si256(any, any)) continue;
    const std::uint64_t low = starts(bits(a0), bits(b0)) | (starts(bits(a1), bits(b1)) << W);
    std::size_t hit = confirm(data, o - FIRST, low, last);
    if (hit != NOT_FOUND) return hit;
    const std::uint64_t high = starts(bits(a2), bits(b2)) | (starts(bits(a3), bits(b3)) << W);
    hit = confirm(data, o - FIRST + 2 * W, high, last);
    if (hit != NOT_FOUND) return hit;
  }
  return find_from(find_field_sse2, data, size, o - FIRST);
}

namespace {

// Zero in each word of |v| that holds either pair, non-zero elsewhere: a
// word equals a pair exactly when its xor with that pair is zero.
__attribute__((target("avx512bw"))) inline __m512i pair_zeros(__m512i v, __m512i first_pair,
                                                             __m512i second_pair) {
  return _mm512_min_epu16(_mm512_xor_si512(v, first_pair), _mm512_xor_si512(v, second_pair));
}

// The candidate starts of one 64-byte block, bit j = start base + j: word
// k's "YY" bit goes to bit 2k, its "/Y" bit to 2k+1, as starts() gives for
// the AVX2 byte masks. PDEP spreads them: one instruction on every CPU
// with AVX-512 (it is slow only on Zen 1 and 2, which have none), and on
// blocks full of candidates it kept this loop level with avx2 where
// widening the masks through a vector (vpmovm2w, vpmovb2m) lost 6%.
__attribute__((target("avx512bw,bmi2"))) inline std::uint64_t block_starts(
    __m512i v, __m512i first_pair, __m512i second_pair) {
  return _pdep_u64(_mm512_cmpeq_epi16_mask(v, first_pair), ~EVEN_BITS) |
         _pdep_u64(_mm512_cmpeq_epi16_mask(v, second_pair), EVEN_BITS);
}

}  // namespace

// The AVX2 prefetch, twice as far ahead: out of cache this loop ran 5 to
// 13% faster with 2 KiB than with 1 KiB; 3 KiB gained 1% more there but
// lost 3% in L2.
constexpr std::size_t AVX512_PREFETCH_AHEAD = 2048;

// The AVX2 loop with 64-byte vectors, and two differences.
//
// The hit test: compares into mask registers, ORed, bound the loop here
// (0.83 to 1.43 times avx2's speed in L2 on the Zen 5 EPYC this was
// measured on), so it takes the min of the xors instead, all on the vector
// ALUs (1.35 to 2 times): a word of the four blocks holds a pair exactly
// when the min is zero there. The masks are built only on a hit.
//
// The ends: with 64-byte blocks, up to 63 starts come before the first
// aligned block and up to 255 after the last whole iteration. Taken one
// by one (or through avx2 and sse2) they made 4 KiB buffers up to 9% and
// 256-byte ones up to 52% slower than avx2; one unaligned block at each
// end covers them instead. A block's words at q, q + 2, ... test the
// starts q - 18 to q + 45 wherever q lies, and a start tested twice was
// rejected the first time, so the lowest hit is still found first.
__attribute__((target("avx512bw,bmi2"))) std::size_t find_field_avx512(
    const unsigned char* data, std::size_t size) {
  constexpr std::size_t W = 64;
  if (size < FIRST + W) return find_field_avx2(data, size);  // not one whole block
  const std::size_t last = size - N;
  const __m512i first_pair = _mm512_set1_epi16(static_cast<short>(word_at(PAIR_AT)));
  const __m512i second_pair = _mm512_set1_epi16(static_cast<short>(word_at(PAIR_AT + 1)));
  // The candidate starts of the (unaligned) block at |p|.
  const auto starts_at = [&](const unsigned char* p) __attribute__((target("avx512bw,bmi2"))) {
    return block_starts(_mm512_loadu_si512(p), first_pair, second_pair);
  };
  // Starts 0 to 63, which include all those before the first aligned block.
  std::size_t hit = confirm(data, 0, starts_at(data + FIRST), last);
  if (hit != NOT_FOUND) return hit;
  std::size_t o = aligned_start(data, W);
  for (; o + 4 * W <= size; o += 4 * W) {
    // One prefetch per 128 bytes, as in avx2.
    const char* const ahead = reinterpret_cast<const char*>(data + o) + AVX512_PREFETCH_AHEAD;
    _mm_prefetch(ahead, _MM_HINT_T0);
    _mm_prefetch(ahead + 2 * W, _MM_HINT_T0);
    __m512i v0 = _mm512_load_si512(data + o);
    __m512i v1 = _mm512_load_si512(data + o + W);
    __m512i v2 = _mm512_load_si512(data + o + 2 * W);
    __m512i v3 = _mm512_load_si512(data + o + 3 * W);
    // Keep each block in a register: folded into both xors, every block
    // would be loaded twice.
    __asm__("" : "+v"(v0), "+v"(v1), "+v"(v2), "+v"(v3));
    const __m512i zeros = _mm512_min_epu16(
        _mm512_min_epu16(pair_zeros(v0, first_pair, second_pair),
                         pair_zeros(v1, first_pair, second_pair)),
        _mm512_min_epu16(pair_zeros(v2, first_pair, second_pair),
                         pair_zeros(v3, first_pair, second_pair)));
    // One branch per 256 starts: every word non-zero, no pair.
    if (_mm512_test_epi16_mask(zeros, zeros) == 0xffffffffu) continue;
    hit = confirm(data, o - FIRST, block_starts(v0, first_pair, second_pair), last);
    if (hit != NOT_FOUND) return hit;
    hit = confirm(data, o - FIRST + W, block_starts(v1, first_pair, second_pair), last);
    if (hit != NOT_FOUND) return hit;
    hit = confirm(data, o - FIRST + 2 * W, block_starts(v2, first_pair, second_pair), last);
    if (hit != NOT_FOUND) return hit;
    hit = confirm(data, o - FIRST + 3 * W, block_starts(v3, first_pair, second_pair), last);
    if (hit != NOT_FOUND) return hit;
  }
  // The last up to three whole blocks, one at a time.
  for (; o + W <= size; o += W) {
    hit = confirm(data, o - FIRST, starts_at(data + o), last);
    if (hit != NOT_FOUND) return hit;
  }
  // The block that ends at the buffer's end: starts size - 82 to the last,
  // which include all those from o - FIRST on.
  const std::size_t q = size - W;
  return confirm(data, q - FIRST, starts_at(data + q), last);
}

// find_field_avx512 also needs BMI2 (PDEP) and, for short buffers, AVX2: every
// AVX-512BW CPU has both, but they are separate CPUID bits.
bool cpu_has_avx512bw() {
  const cpu_features& cpu = this_cpu();
  return cpu.avx512bw && cpu.avx2 && cpu.bmi2;
}

bool cpu_has_avx2() { return this_cpu().avx2; }

#endif  // __x86_64__

#if defined(__aarch64__)

std::size_t find_field_neon(const unsigned char* data, std::size_t size) {
  constexpr std::size_t W = 16;
  if (size < N) return NOT_FOUND;
  const std::size_t last = size - N;
  const uint16x8_t first_pair = vdupq_n_u16(word_at(PAIR_AT));
  const uint16x8_t second_pair = vdupq_n_u16(word_at(PAIR_AT + 1));
  // Byte j of a block is candidate start base + j: even bytes take the
  // "YY" test of their word, odd bytes the "/Y" test (as starts() does for
  // the x86 bit masks).
  const uint8x16_t even_bytes = vreinterpretq_u8_u16(vdupq_n_u16(0x00ff));
  // NEON has no movemask: narrowing each 16-bit half-pair by 4 gives a
  // 64-bit value with one nibble per byte, set where the byte matched.
  const auto nibbles = [](uint8x16_t m) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0);
  };
  const auto candidates = [&](uint8x16_t v) {
    const uint8x16_t a = vreinterpretq_u8_u16(vceqq_u16(vreinterpretq_u16_u8(v), first_pair));
    const uint8x16_t b = vreinterpretq_u8_u16(vceqq_u16(vreinterpretq_u16_u8(v), second_pair));
    return vbslq_u8(even_bytes, b, a);
  };
  // Checks the starts of one block's nibble mask in increasing order.
  const auto confirm_nibbles = [&](std::size_t base, std::uint64_t mask) {
    mask &= 0x8888888888888888ull;  // one bit per byte
    while (mask != 0) {
      const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(mask)) / 4;
      if (at > last) return NOT_FOUND;
      if (matches_at(data + at)) return at;
      mask &= mask - 1;
    }
    return NOT_FOUND;
  };
  std::size_t o = aligned_start(data, W);
  const std::size_t head = early_starts(data, size, o);
  if (head != NOT_FOUND) return head;
  for (; o + 2 * W <= size; o += 2 * W) {
    const uint8x16_t c0 = candidates(vld1q_u8(data + o));
    const uint8x16_t c1 = candidates(vld1q_u8(data + o + W));
    // One branch per 32 starts; the masks are only split on a hit.
    if (nibbles(vorrq_u8(c0, c1)) == 0) continue;
    std::size_t hit = confirm_nibbles(o - FIRST, nibbles(c0));
    if (hit != NOT_FOUND) return hit;
    hit = confirm_nibbles(o - FIRST + W, nibbles(c1));
    if (hit != NOT_FOUND) return hit;
  }
  return find_from(find_field_portable, data, size, o - FIRST);
}

#endif  // __aarch64__

namespace {

constexpr std::size_t MAX_VARIANTS = 4;

// Every variant this CPU runs into |out|, the portable one first and the
// fastest last; returns how many. The dispatcher and runnable_variants()
// both read this one list.
std::size_t list_variants(search_variant (&out)[MAX_VARIANTS]) {
  std::size_t n = 0;
  out[n++] = {"portable", find_field_portable};
#if defined(__x86_64__)
  out[n++] = {"sse2", find_field_sse2};
  if (cpu_has_avx2()) out[n++] = {"avx2", find_field_avx2};
  if (cpu_has_avx512bw()) out[n++] = {"avx512", find_field_avx512};
#elif defined(__aarch64__)
  out[n++] = {"neon", find_field_neon};  // every AArch64 CPU has NEON
#endif
  return n;
}

const search_variant& chosen() {
  static const search_variant fastest = [] {
    search_variant all[MAX_VARIANTS];
    return all[list_variants(all) - 1];
  }();
  return fastest;
}

}  // namespace

std::size_t find_field(const unsigned char* data, std::size_t size) {
  return chosen().fn(data, size);
}

const char* find_field_variant() { return chosen().name; }

std::vector<search_variant> runnable_variants() {
  search_variant all[MAX_VARIANTS];
  return std::vector<search_variant>(all, all + list_variants(all));
}

}  // namespace stamptag
