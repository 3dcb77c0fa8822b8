// The in-memory data sets the search benchmarks share: ordinary data and
// inputs built to defeat a prefilter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "field.hpp"

namespace stamptag::bench {

inline std::vector<unsigned char> repeat(const std::string& unit, std::size_t size) {
  std::vector<unsigned char> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<unsigned char>(unit[i % unit.size()]);
  return v;
}

inline std::vector<unsigned char> make_data(int kind, std::size_t size) {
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

inline const char* const KINDS[] = {"random", "text", "all_C", "CO_repeated", "27C_27M", "near_miss_every_28"};

}  // namespace stamptag::bench
