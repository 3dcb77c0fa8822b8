#include "scan.hpp"

#include <cstdint>
#include <cstring>

#include "search.hpp"

namespace stamptag {

scan_result find_placeholder(file_handle file, unsigned char* buffer,
                             std::size_t chunk_size, std::size_t page_offset) {
  constexpr std::size_t CARRY = STAMP_FIELD_SIZE - 1;
  // The first READ_ALIGNMENT boundary that leaves room for the carry in
  // front of it; scan_buffer_size() leaves room behind it for the chunk.
  const std::uintptr_t room = reinterpret_cast<std::uintptr_t>(buffer + CARRY);
  const std::size_t pad = (READ_ALIGNMENT - room % READ_ALIGNMENT) % READ_ALIGNMENT;
  unsigned char* const reads = buffer + CARRY + pad + page_offset % READ_ALIGNMENT;
  // |base| is the file offset of reads[-kept]; the |kept| bytes there are
  // the previous chunk's tail, so a field across the boundary is seen whole.
  std::int64_t base = 0;
  std::size_t kept = 0;
  for (;;) {
    std::size_t got = 0;
    const read_status status = read_next(file, reads, chunk_size, &got);
    if (status == read_status::error) return {scan_status::read_error, 0};
    if (status == read_status::end) return {scan_status::not_found, 0};
    const unsigned char* const searched = reads - kept;
    const std::size_t filled = kept + got;
    const std::size_t hit = find_field(searched, filled);
    if (hit != NOT_FOUND)
      return {scan_status::found, base + static_cast<std::int64_t>(hit)};
    // The kept bytes were searched already and hold no whole field, so the
    // lowest match is still the first one reported.
    const std::size_t next_kept = filled < CARRY ? filled : CARRY;
    std::memmove(reads - next_kept, searched + filled - next_kept, next_kept);
    base += static_cast<std::int64_t>(filled - next_kept);
    kept = next_kept;
  }
}

}  // namespace stamptag
