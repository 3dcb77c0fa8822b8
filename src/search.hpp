// Searching a byte buffer for the placeholder. Pure: no I/O, no allocation.
#pragma once

#include <cstddef>
#include <vector>

namespace stamptag {

// Returned by the searches below when the buffer holds no placeholder.
inline constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// Lowest position at which |data|[0, size) holds the placeholder, or
// NOT_FOUND. Uses the fastest of the variants below that this CPU runs.
std::size_t find_field(const unsigned char* data, std::size_t size);

// The same answer in plain C++, for any platform; the reference the vector
// variants must agree with.
std::size_t find_field_portable(const unsigned char* data, std::size_t size);

// Name of the variant find_field uses on this CPU: "avx512", "avx2", "sse2",
// "neon" or "portable".
const char* find_field_variant();

struct search_variant {
  const char* name;
  std::size_t (*fn)(const unsigned char*, std::size_t);
};

// Every variant this CPU runs, the portable one first: what tests and
// benchmarks compare. The dispatcher itself is not among them.
std::vector<search_variant> runnable_variants();

#if defined(__x86_64__)
// 16-byte vectors; every x86-64 CPU has them.
std::size_t find_field_sse2(const unsigned char* data, std::size_t size);

// 32-byte vectors; call only when cpu_has_avx2().
std::size_t find_field_avx2(const unsigned char* data, std::size_t size);

bool cpu_has_avx2();

// 64-byte vectors; call only when cpu_has_avx512bw() (AVX-512BW, BMI2
// and AVX2).
std::size_t find_field_avx512(const unsigned char* data, std::size_t size);

bool cpu_has_avx512bw();
#endif

#if defined(__aarch64__)
// 16-byte NEON vectors, part of every AArch64 CPU: chosen at build time.
std::size_t find_field_neon(const unsigned char* data, std::size_t size);
#endif

}  // namespace stamptag
