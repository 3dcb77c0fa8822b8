#include "cpu.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace stamptag {

namespace {

cpu_features ask_cpu() {
  cpu_features f{};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Leaf 0's EAX: the highest leaf there is.
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, a, b, c, d);
  const unsigned max_leaf = a;
  if (max_leaf < 1) return f;
  __cpuid(1, a, b, c, d);
  f.sse41 = (c & (1u << 19)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  unsigned xcr0 = 0;
  if ((c & (1u << 27)) != 0) {  // OSXSAVE: XGETBV reads XCR0
    unsigned high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
  }
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;     // SSE and AVX state
  const bool zmm_saved = (xcr0 & 0xe6) == 0xe6;   // and opmask, ZMM upper halves, ZMM16-31
  if (max_leaf < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  f.sha = (b & (1u << 29)) != 0;
  f.bmi2 = (b & (1u << 8)) != 0;
  f.avx2 = avx && ymm_saved && (b & (1u << 5)) != 0;
  f.avx512f = zmm_saved && (b & (1u << 16)) != 0;
  f.avx512bw = f.avx512f && (b & (1u << 30)) != 0;
  f.avx512vl = f.avx512f && (b & (1u << 31)) != 0;
#endif
  return f;
}

}  // namespace

const cpu_features& this_cpu() {
  static const cpu_features features = ask_cpu();
  return features;
}

}  // namespace stamptag
