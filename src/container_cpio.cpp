// A cpio archive in the "new" ASCII format with checksums (magic 070702,
// GNU cpio's -H crc): each member's header ends in "check", the sum of
// the member's data bytes modulo 2^32 as 8 hexadecimal digits (0 for a
// symbolic link, whose target is not summed). A field in a member's data
// gets that sum updated from the changed bytes alone. Archives may follow
// each other, each padded with zeros to its blocks (an initramfs): each is
// walked. The other cpio formats hold no sums: their files are plain.

#include <cstring>

#include "container_formats.hpp"
#include "container_read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::size_t HEADER = 110;
constexpr std::size_t MODE_AT = 14, FILESIZE_AT = 54, NAMESIZE_AT = 94, CHECK_AT = 102;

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

constexpr char TRAILER[] = "TRAILER!!!";  // with its NUL: the name's size
constexpr std::uint32_t S_IFMT_BITS = 0170000, S_IFLNK_BITS = 0120000;
constexpr std::int64_t MAX_PADDING = 64 * 1024;

// The first offset from |at| on that holds no zero, or
// the file's size; padding longer than MAX_PADDING ends the archives.
std::int64_t past_zeros(const file_reader& file, std::int64_t at, bool* failed) {
  unsigned char chunk[512];
  for (const std::int64_t limit = at + MAX_PADDING; at < file.size && at < limit;) {
    const std::int64_t left = file.size - at;
    const std::size_t n = left < 512 ? static_cast<std::size_t>(left) : sizeof chunk;
    if (!read_exact(file, at, chunk, n, failed)) return file.size;
    for (std::size_t i = 0; i < n; ++i)
      if (chunk[i] != 0) return at + static_cast<std::int64_t>(i);
    at += static_cast<std::int64_t>(n);
  }
  return at;
}

}  // namespace

bool plan_cpio(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
               const unsigned char* new_field, container_plan* plan) {
  bool failed = false;
  unsigned char h[HEADER];
  if (!read_exact(file, 0, h, 6, &failed)) return not_known(failed, plan);
  // Either "new" format: an archive without sums may be followed by one
  // with them (an initramfs is archives end to end).
  const auto new_format = [](const unsigned char* m) {
    return std::memcmp(m, "070701", 6) == 0 || std::memcmp(m, "070702", 6) == 0;
  };
  if (!new_format(h)) return false;
  *plan = plain();
  for (std::int64_t at = 0; at + static_cast<std::int64_t>(HEADER) <= file.size && at <= field_offset;) {
    std::uint32_t mode = 0, data_size = 0, name_size = 0, check = 0;
    if (!read_exact(file, at, h, HEADER, &failed) || !new_format(h) || !hex8(h + MODE_AT, &mode) ||
        !hex8(h + FILESIZE_AT, &data_size) || !hex8(h + NAMESIZE_AT, &name_size) || !hex8(h + CHECK_AT, &check))
      break;  // past the archives, or not a header: nothing after is summed
    const std::int64_t data = round4(at + static_cast<std::int64_t>(HEADER) + name_size);
    const std::int64_t end = data + data_size;
    if (end > file.size) break;
    // GNU cpio sums neither symbolic links' targets nor archives without sums.
    const bool summed = std::memcmp(h, "070702", 6) == 0 && (mode & S_IFMT_BITS) != S_IFLNK_BITS;
    if (summed && overlaps(field_offset, FIELD, data, data_size)) {
      if (field_offset < data || field_offset + FIELD > end) {
        *plan = refused(container_status::unsupported);
        return true;
      }
      for (std::int64_t i = 0; i < FIELD; ++i) check += std::uint32_t{new_field[i]} - std::uint32_t{old_field[i]};
      // The digits in the case the archive wrote them in.
      bool lower = false;
      for (std::size_t i = 0; i < 8; ++i) lower = lower || (h[CHECK_AT + i] >= 'a' && h[CHECK_AT + i] <= 'f');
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
    // After an archive's trailer, the zeros that pad it to its blocks,
    // then perhaps the next archive.
    unsigned char name[sizeof TRAILER];
    const bool trailer = name_size == sizeof TRAILER &&
                         read_exact(file, at + static_cast<std::int64_t>(HEADER), name, sizeof name, &failed) &&
                         std::memcmp(name, TRAILER, sizeof TRAILER) == 0;
    at = round4(end);
    if (trailer) at = past_zeros(file, at, &failed);
  }
  if (failed) *plan = refused(container_status::read_error);
  return true;
}

}  // namespace stamptag
