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

#include "search.hpp"
#include "stamp.hpp"

namespace {

using search_fn = std::size_t (*)(const unsigned char*, std::size_t);

std::vector<unsigned char> repeat(const std::string& unit, std::size_t size) {
  std::vector<unsigned char> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<unsigned char>(unit[i % unit.size()]);
  return v;
}

std::vector<unsigned char> make_data(int kind, std::size_t size) {
  switch (kind) {
    case 0: {  // pseudo-random bytes
      std::vector<unsigned char> v(size);
      std::uint64_t s = 88172645463325252ull;
      for (auto& b : v) s ^= s << 13, s ^= s >> 7, s ^= s << 17, b = static_cast<unsigned char>(s);
      return v;
    }
    case 1:  // source-like text
      return repeat("#define COMPILE_OPTION 1 /* Options: MM/DD order, see -HH: */\n"
                    "static int compiled_on(const char *s) { return s[0] == 'C'; }\n", size);
    case 2: return repeat("C", size);
    case 3: return repeat("CO", size);
    case 4: return repeat(std::string(27, 'C') + std::string(27, 'M'), size);
    default: {  // a near miss (last byte off) every 28 bytes
      std::string unit = stamptag::PLACEHOLDER_TEXT;
      unit.back() = 'N';
      return repeat(unit, size);
    }
  }
}

const char* const KINDS[] = {"random", "text", "all_C", "CO_repeated", "27C_27M", "near_miss_28"};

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
  struct variant {
    const char* name;
    search_fn fn;
  };
  const variant variants[] = {
      {stamptag::find_field_variant(), stamptag::find_field},
      {"portable", stamptag::find_field_portable},
      {"libc memmem", libc_memmem},
  };
  std::printf("GB/s on %zu KiB, dispatched variant first\n%-14s", stamptag::DEFAULT_CHUNK_SIZE / 1024, "data");
  for (const variant& v : variants) std::printf(" %12s", v.name);
  std::printf(" %12s\n", "first/memmem");
  for (int kind = 0; kind < 6; ++kind) {
    const auto data = make_data(kind, stamptag::DEFAULT_CHUNK_SIZE);
    std::printf("%-14s", KINDS[kind]);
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
