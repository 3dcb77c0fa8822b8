// Differential fuzz target. The input's first two bytes pick a chunk size
// (low 12 bits) and how far the in-memory copy sits past a 16-byte
// boundary (high 4 bits); the rest is a file's contents. The file scan the tool uses (chunked
// reads, carries and all) must report the lowest offset at which the
// contents hold the placeholder, as a plain comparison at every offset
// finds it; and every in-memory search variant must agree on the whole
// buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "search.hpp"
#include "stamp.hpp"

namespace {

using namespace stamptag;

constexpr std::size_t MAX_CHUNK = 4096;

std::size_t reference(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i + STAMP_FIELD_SIZE <= n; ++i)
    if (std::memcmp(p + i, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE) == 0) return i;
  return NOT_FOUND;
}

[[noreturn]] void fail(const char* what, std::size_t got, std::size_t want) {
  std::fprintf(stderr, "%s: got %zu, want %zu\n", what, got, want);
  std::abort();
}

// One in-memory file for the whole run.
int file() {
  static const int fd = memfd_create("scan-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 2) return 0;
  const unsigned head = input[0] | (input[1] << 8);
  const std::size_t chunk = 1 + (head % MAX_CHUNK);
  const std::size_t misalign = head >> 12;
  const std::uint8_t* data = input + 2;
  const std::size_t n = size - 2;
  const std::size_t want = reference(data, n);

  // A copy that ends where its allocation ends, so a read past the end
  // trips the address sanitizer.
  std::vector<unsigned char> storage(misalign + n);
  if (n > 0) std::memcpy(storage.data() + misalign, data, n);
  const unsigned char* copy = storage.data() + misalign;
  const std::size_t fast = find_field(copy, n);
  if (fast != want) fail("find_field", fast, want);
  const std::size_t plain = find_field_portable(copy, n);
  if (plain != want) fail("find_field_portable", plain, want);
#if defined(__x86_64__)
  const std::size_t sse2 = find_field_sse2(copy, n);
  if (sse2 != want) fail("find_field_sse2", sse2, want);
  if (cpu_has_avx2()) {
    const std::size_t avx2 = find_field_avx2(copy, n);
    if (avx2 != want) fail("find_field_avx2", avx2, want);
  }
#endif

  const int fd = file();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, n, 0) != static_cast<ssize_t>(n) ||
      lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  static unsigned char buffer[scan_buffer_size(MAX_CHUNK)];
  const scan_result r = find_placeholder(fd, buffer, chunk);
  if (want == NOT_FOUND) {
    if (r.status != scan_status::not_found) fail("find_placeholder status", static_cast<std::size_t>(r.status), 1);
  } else {
    if (r.status != scan_status::found) fail("find_placeholder status", static_cast<std::size_t>(r.status), 0);
    if (static_cast<std::size_t>(r.offset) != want) fail("find_placeholder offset", static_cast<std::size_t>(r.offset), want);
  }
  return 0;
}
