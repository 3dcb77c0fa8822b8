// Differential fuzz target (see scan_check.hpp): the file scan the tool
// uses (chunked reads, carries and all) must report the lowest offset at
// which the contents hold the placeholder, as a plain comparison at every
// offset finds it; and every in-memory search variant must agree on the
// whole buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "scan_check.hpp"

namespace {

using namespace stamptag;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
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
  fuzzing::fuzz_input in{};
  if (!fuzzing::decode(input, size, &in)) return 0;
  const std::string searches = fuzzing::check_searches(in);
  if (!searches.empty()) fail(searches);
  const int fd = file();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, in.data, in.size, 0) != static_cast<ssize_t>(in.size) ||
      lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  const std::string scan = fuzzing::check_file_scan(in, file_handle{fd});
  if (!scan.empty()) fail(scan);
  return 0;
}
