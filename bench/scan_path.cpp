// The scan alone, as a process, on one of its ways: what `make bench`
// times side by side with the tool, dd and rg, so that the way the tool
// chooses is weighed against each forced one under the same start-up.
// usage: stamptag_scan_path FILE chosen|mapped|read
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "scan.hpp"

namespace {

unsigned char buffer[stamptag::scan_buffer_size(stamptag::DEFAULT_CHUNK_SIZE)];
unsigned char helper_buffer[stamptag::scan_buffer_size(stamptag::DEFAULT_CHUNK_SIZE)];

}  // namespace

int main(int argc, char** argv) {
  using stamptag::scan_path;
  if (argc != 3) {
    std::fprintf(stderr, "usage: stamptag_scan_path FILE chosen|mapped|read\n");
    return 2;
  }
  const scan_path path = std::strcmp(argv[2], "mapped") == 0 ? scan_path::mapped
                         : std::strcmp(argv[2], "read") == 0 ? scan_path::read
                                                             : scan_path::chosen;
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // With the helper, as the tool scans.
  const stamptag::scan_helper helper{helper_buffer, stamptag::DEFAULT_BLOCK_SIZE, nullptr, nullptr};
  const stamptag::scan_result r =
      stamptag::find_placeholder_mapped(stamptag::file_handle{fd}, buffer, stamptag::DEFAULT_CHUNK_SIZE,
                                        stamptag::DEFAULT_WINDOW_SIZE, stamptag::DEFAULT_MAP_ADVICE, path, nullptr,
                                        &helper);
  close(fd);
  if (r.status == stamptag::scan_status::found) std::printf("found at %llx\n", static_cast<unsigned long long>(r.offset));
  return r.status == stamptag::scan_status::read_error ? 1 : 0;
}
