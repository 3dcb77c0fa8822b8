// A cpio archive in the "new" ASCII format with checksums (magic 070702,
// GNU cpio's -H crc): each member's header ends in "check", the sum of
// the member's data bytes modulo 2^32 as 8 hexadecimal digits. A field in
// a member's data gets that sum updated from the changed bytes alone. The
// other cpio formats hold no sums: their files are plain.

#include <cstring>

#include "container_formats.hpp"
#include "container_read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::size_t HEADER = 110;
constexpr std::size_t FILESIZE_AT = 54, NAMESIZE_AT = 94, CHECK_AT = 102;

// The 8 hexadecimal digits at |p|; false when they are not.
bool hex8(const unsigned char* p, std::uint32_t* out) {
  std::uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const unsigned char c = p[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    v = v << 4 | static_cast<std::uint32_t>(digit);
  }
  *out = v;
  return true;
}

std::int64_t round4(std::int64_t n) { return (n + 3) & ~std::int64_t{3}; }

}  // namespace

bool plan_cpio(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
               const unsigned char* new_field, container_plan* plan) {
  bool failed = false;
  unsigned char h[HEADER];
  if (!read_exact(file, 0, h, 6, &failed)) {
    if (failed) *plan = refused(container_status::read_error);
    return failed;
  }
  if (std::memcmp(h, "070702", 6) != 0) return false;
  *plan = plain();
  for (std::int64_t at = 0; at + static_cast<std::int64_t>(HEADER) <= file.size;) {
    std::uint32_t data_size = 0, name_size = 0, check = 0;
    if (!read_exact(file, at, h, HEADER, &failed) || std::memcmp(h, "070702", 6) != 0 ||
        !hex8(h + FILESIZE_AT, &data_size) || !hex8(h + NAMESIZE_AT, &name_size) || !hex8(h + CHECK_AT, &check))
      break;  // past the archive, or not a header: nothing after is summed
    const std::int64_t data = round4(at + static_cast<std::int64_t>(HEADER) + name_size);
    const std::int64_t end = data + data_size;
    if (end > file.size) break;
    if (overlaps(field_offset, FIELD, data, data_size)) {
      if (field_offset < data || field_offset + FIELD > end) {
        *plan = refused(container_status::unsupported);
        return true;
      }
      for (std::int64_t i = 0; i < FIELD; ++i) check += std::uint32_t{new_field[i]} - std::uint32_t{old_field[i]};
      // The digits in the case the archive wrote them in.
      bool lower = false;
      for (int i = 0; i < 8; ++i) lower = lower || (h[CHECK_AT + i] >= 'a' && h[CHECK_AT + i] <= 'f');
      const char* const digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
      container_plan fixed{container_status::fixed, 0, {}};
      extra_write& w = fixed.writes[fixed.count++];
      w.offset = at + static_cast<std::int64_t>(CHECK_AT);
      w.size = 8;
      std::memcpy(w.old_bytes, h + CHECK_AT, 8);
      for (int i = 0; i < 8; ++i) w.bytes[i] = static_cast<unsigned char>(digits[(check >> (28 - 4 * i)) & 0xf]);
      *plan = fixed;
      return true;
    }
    at = round4(end);
  }
  if (failed) *plan = refused(container_status::read_error);
  return true;
}

}  // namespace stamptag
