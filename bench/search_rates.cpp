// Search throughput per variant, side by side, without Google Benchmark,
// so that a cross build can run it under its emulator: the same data sets
// as search_bench.cpp, each searched for at least 0.2 s per variant.
// Under an emulator the figures describe the emulator, not a CPU: they
// compare the variants with each other and nothing more.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "search.hpp"
#include "field.hpp"
#include "scan.hpp"

namespace {

using stamptag::bench::KINDS;
using stamptag::bench::make_data;

using search_fn = std::size_t (*)(const unsigned char*, std::size_t);

std::size_t libc_memmem(const unsigned char* p, std::size_t n) {
  const void* hit = memmem(p, n, stamptag::PLACEHOLDER_TEXT, stamptag::STAMP_FIELD_SIZE);
  return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p) : stamptag::NOT_FOUND;
}

volatile std::size_t sink;

// GB/s of |fn| over |data|, repeated for at least 0.2 s.
double rate(search_fn fn, const std::vector<unsigned char>& data) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::uint64_t bytes = 0;
  double seconds = 0;
  do {
    sink = fn(data.data(), data.size());
    bytes += data.size();
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  } while (seconds < 0.2);
  return static_cast<double>(bytes) / seconds / 1e9;
}

}  // namespace

int main() {
  using variant = stamptag::search_variant;
  const variant variants[] = {
      {stamptag::find_field_variant(), stamptag::find_field},
      {"portable", stamptag::find_field_portable},
      {"libc memmem", libc_memmem},
  };
  std::printf("GB/s on %zu KiB, dispatched variant first\n%-20s", stamptag::DEFAULT_CHUNK_SIZE / 1024, "data");
  for (const variant& v : variants) std::printf(" %12s", v.name);
  std::printf(" %12s\n", "first/memmem");
  for (int kind = 0; kind < 6; ++kind) {
    const auto data = make_data(kind, stamptag::DEFAULT_CHUNK_SIZE);
    std::printf("%-20s", KINDS[kind]);
    double first = 0, last = 0;
    for (const variant& v : variants) {
      const double r = rate(v.fn, data);
      if (&v == &variants[0]) first = r;
      last = r;
      std::printf(" %12.2f", r);
    }
    std::printf(" %12.2f\n", first / last);
  }
  return 0;
}
