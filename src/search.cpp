#include "search.hpp"

#include <cstring>

#include "stamp.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace stamptag {
namespace {

constexpr std::size_t N = STAMP_FIELD_SIZE;
const unsigned char* const NEEDLE =
    reinterpret_cast<const unsigned char*>(PLACEHOLDER_TEXT);

// The prefilter compares two bytes of the placeholder at their fixed
// distance and checks all 28 only where both agree. These two were picked
// for being rare in program images and in source text alike (the bench
// prints the byte counts behind the choice); neither is the first byte, so
// runs of 'C' or "CO" never get past the filter.
constexpr std::size_t RARE_1 = 18;  // 'Y'
constexpr std::size_t RARE_2 = 19;  // 'Y'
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

#if defined(__x86_64__)

namespace {

// Checks every set bit of |mask| (bit j = candidate start base + j) in
// increasing order, so the first confirmed one is the lowest.
inline std::size_t confirm(const unsigned char* data, std::size_t base,
                           unsigned long long mask) {
  while (mask != 0) {
    const std::size_t j = static_cast<std::size_t>(__builtin_ctzll(mask));
    if (matches_at(data + base + j)) return base + j;
    mask &= mask - 1;
  }
  return NOT_FOUND;
}

}  // namespace

std::size_t find_field_sse2(const unsigned char* data, std::size_t size) {
  constexpr std::size_t W = 16;
  if (size < N + W - 1) return find_field_portable(data, size);
  const std::size_t last = size - N;  // last candidate start
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(NEEDLE[RARE_1]));
  const __m128i b2 = _mm_set1_epi8(static_cast<char>(NEEDLE[RARE_2]));
  const auto block = [&](std::size_t i) {
    const __m128i x1 = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(data + i + RARE_1));
    const __m128i x2 = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(data + i + RARE_2));
    return _mm_and_si128(_mm_cmpeq_epi8(x1, b1), _mm_cmpeq_epi8(x2, b2));
  };
  std::size_t i = 0;
  for (; i + 2 * W - 1 <= last; i += 2 * W) {
    const __m128i m0 = block(i);
    const __m128i m1 = block(i + W);
    // One branch per 32 candidates; the masks are only built on a hit.
    if (_mm_movemask_epi8(_mm_or_si128(m0, m1)) == 0) continue;
    const unsigned long long mask =
        static_cast<unsigned>(_mm_movemask_epi8(m0)) |
        (static_cast<unsigned long long>(_mm_movemask_epi8(m1)) << W);
    const std::size_t hit = confirm(data, i, mask);
    if (hit != NOT_FOUND) return hit;
  }
  for (; i + W - 1 <= last; i += W) {
    const std::size_t hit =
        confirm(data, i, static_cast<unsigned>(_mm_movemask_epi8(block(i))));
    if (hit != NOT_FOUND) return hit;
  }
  if (i <= last) {
    // The last block overlaps candidates already ruled out, so any hit in
    // it is still the lowest.
    const std::size_t start = last - (W - 1);
    return confirm(data, start,
                   static_cast<unsigned>(_mm_movemask_epi8(block(start))));
  }
  return NOT_FOUND;
}

__attribute__((target("avx2"))) std::size_t find_field_avx2(
    const unsigned char* data, std::size_t size) {
  constexpr std::size_t W = 32;
  if (size < N + W - 1) return find_field_sse2(data, size);
  const std::size_t last = size - N;
  const __m256i b1 = _mm256_set1_epi8(static_cast<char>(NEEDLE[RARE_1]));
  const __m256i b2 = _mm256_set1_epi8(static_cast<char>(NEEDLE[RARE_2]));
  const auto block = [&](std::size_t i) __attribute__((target("avx2"))) {
    const __m256i x1 = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(data + i + RARE_1));
    const __m256i x2 = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(data + i + RARE_2));
    return _mm256_and_si256(_mm256_cmpeq_epi8(x1, b1),
                            _mm256_cmpeq_epi8(x2, b2));
  };
  const auto bits = [](__m256i m) __attribute__((target("avx2"))) {
    return static_cast<unsigned long long>(
        static_cast<unsigned>(_mm256_movemask_epi8(m)));
  };
  std::size_t i = 0;
  for (; i + 2 * W - 1 <= last; i += 2 * W) {
    const __m256i m0 = block(i);
    const __m256i m1 = block(i + W);
    if (_mm256_testz_si256(_mm256_or_si256(m0, m1),
                           _mm256_or_si256(m0, m1)))
      continue;
    const std::size_t hit = confirm(data, i, bits(m0) | (bits(m1) << W));
    if (hit != NOT_FOUND) return hit;
  }
  for (; i + W - 1 <= last; i += W) {
    const std::size_t hit = confirm(data, i, bits(block(i)));
    if (hit != NOT_FOUND) return hit;
  }
  if (i <= last) {
    const std::size_t start = last - (W - 1);
    return confirm(data, start, bits(block(start)));
  }
  return NOT_FOUND;
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#endif  // __x86_64__

namespace {

using search_fn = std::size_t (*)(const unsigned char*, std::size_t);

struct variant {
  search_fn fn;
  const char* name;
};

variant pick_variant() {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return {find_field_avx2, "avx2"};
  return {find_field_sse2, "sse2"};
#else
  return {find_field_portable, "portable"};
#endif
}

const variant& chosen() {
  static const variant v = pick_variant();
  return v;
}

}  // namespace

std::size_t find_field(const unsigned char* data, std::size_t size) {
  return chosen().fn(data, size);
}

const char* find_field_variant() { return chosen().name; }

}  // namespace stamptag
