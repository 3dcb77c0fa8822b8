#include "read.hpp"

namespace stamptag::container_read {

bool read_exact(const file_reader& file, std::int64_t offset, unsigned char* out,
                std::size_t size, bool* failed) {
  if (offset < 0 || offset > file.size || static_cast<std::uint64_t>(file.size - offset) < size)
    return false;
  std::size_t got = 0;
  if (!file.read(file.context, offset, out, size, &got)) {
    *failed = true;
    return false;
  }
  return got == size;
}

}  // namespace stamptag::container_read
