// In-memory search throughput, per variant, on one chunk's worth of data:
// ordinary data and inputs built to defeat a prefilter. The dispatched
// search also runs at 16x smaller and 16x larger sizes: the same GB/s at
// every size is what linear time looks like.
#include <benchmark/benchmark.h>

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
