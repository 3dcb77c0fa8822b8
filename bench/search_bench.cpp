// In-memory search throughput, per variant, on one chunk's worth of data:
// ordinary data and inputs built to defeat a prefilter. The dispatched
// search also runs at 16x smaller and 16x larger sizes: the same GB/s at
// every size is what linear time looks like.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "search.hpp"
#include "field.hpp"
#include "scan.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using stamptag::bench::KINDS;
using stamptag::bench::make_data;

constexpr std::int64_t SIZE = stamptag::DEFAULT_CHUNK_SIZE;

template <std::size_t (*F)(const unsigned char*, std::size_t)>
void search(benchmark::State& state) {
  const auto data = make_data(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  state.SetLabel(KINDS[state.range(0)]);
  for (auto _ : state) {
    std::size_t at = F(data.data(), data.size());
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

std::size_t glibc_memmem(const unsigned char* p, std::size_t n) {
  const void* hit = memmem(p, n, stamptag::PLACEHOLDER_TEXT, stamptag::STAMP_FIELD_SIZE);
  return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p) : stamptag::NOT_FOUND;
}

// Out of every cache: 512 MiB of random bytes in memory, populated before
// the timing. Each variant's GB/s here beside read_ceiling's, a loop that
// loads every byte and compares nothing: how close the search comes to
// what one core can read.
const std::vector<unsigned char>& big_buffer() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(std::size_t{512} << 20);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < d.size(); i += 8) {
      state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
      const std::uint64_t r = state * 0x2545f4914f6cdd1dull;
      std::memcpy(d.data() + i, &r, 8);
    }
    return d;
  }();
  return data;
}

template <std::size_t (*F)(const unsigned char*, std::size_t)>
void in_memory(benchmark::State& state) {
  const auto& data = big_buffer();
  for (auto _ : state) {
    std::size_t at = F(data.data(), data.size());
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t read_ceiling(const unsigned char* p, std::size_t n) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  for (std::size_t i = 0; i + 128 <= n; i += 128) {
    acc0 = _mm256_or_si256(acc0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    acc1 = _mm256_or_si256(acc1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    acc2 = _mm256_or_si256(acc2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    acc3 = _mm256_or_si256(acc3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i all = _mm256_or_si256(_mm256_or_si256(acc0, acc1), _mm256_or_si256(acc2, acc3));
  return static_cast<std::size_t>(_mm256_movemask_epi8(all));
}
BENCHMARK(in_memory<read_ceiling>)->Name("memory/read_ceiling")->Unit(benchmark::kMillisecond);
BENCHMARK(in_memory<stamptag::find_field_sse2>)->Name("memory/sse2")->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(in_memory<stamptag::find_field>)->Name("memory/find_field")->Unit(benchmark::kMillisecond);

#define KINDS_RANGE ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {SIZE}})
BENCHMARK(search<stamptag::find_field>)
    ->Name("find_field")
    ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {SIZE / 16, SIZE, SIZE * 16}});
BENCHMARK(search<stamptag::find_field_portable>)->Name("portable")->KINDS_RANGE;
#if defined(__x86_64__)
BENCHMARK(search<stamptag::find_field_sse2>)->Name("sse2")->KINDS_RANGE;
#endif
BENCHMARK(search<glibc_memmem>)->Name("glibc_memmem")->KINDS_RANGE;

}  // namespace

BENCHMARK_MAIN();
