// What an x86-64 CPU runs of the instruction sets the vector code uses,
// with the operating system's leave (XCR0) for the wider registers.
// Elsewhere every answer is false.
#pragma once

namespace stamptag {

struct cpu_features {
  bool sse41;
  bool sha;       // the SHA extensions (SHA-1, SHA-256)
  bool avx2;      // with the OS saving the YMM registers
  bool bmi2;
  bool avx512f;   // AVX-512: with the OS saving the opmask and ZMM registers
  bool avx512bw;
  bool avx512vl;
};

// This CPU's features, asked of it once, at the first call. Three CPUID
// instructions: under a hypervisor each traps, some microseconds a time,
// so a run asks only where vector code is about to run, and no more often
// than once.
const cpu_features& this_cpu();

}  // namespace stamptag
