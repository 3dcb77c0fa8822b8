// The differential check of the fuzz target, shared with the test that
// replays the committed corpus on every platform. An input's first two
// bytes pick a chunk size (low 12 bits, 1 to 4096) and how far the
// in-memory copy sits past a 16-byte boundary (high 4 bits); the rest is a
// file's contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.hpp"

namespace stamptag::fuzzing {

inline constexpr std::size_t MAX_CHUNK = 4096;

struct fuzz_input {
  std::size_t chunk;
  std::size_t misalign;
  const std::uint8_t* data;
  std::size_t size;
};

// False for inputs too short to hold the two leading bytes.
bool decode(const std::uint8_t* input, std::size_t size, fuzz_input* out);

// Empty when every in-memory search variant finds what a plain comparison
// at every offset finds; else what differed.
std::string check_searches(const fuzz_input& in);

// Empty when find_placeholder over |file|, which holds exactly the input's
// contents and is positioned at its start, reports the same, and
// find_placeholder_mapped too; else what differed.
std::string check_file_scan(const fuzz_input& in, file_handle file);

}  // namespace stamptag::fuzzing
