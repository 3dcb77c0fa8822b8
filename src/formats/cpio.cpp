// A cpio archive in the "new" ASCII format with checksums (magic 070702,
// GNU cpio's -H crc): each member's header ends in "check", the sum of
// the member's data bytes modulo 2^32 as 8 hexadecimal digits (0 for a
// symbolic link, whose target is not summed). A field in a member's data
// gets that sum updated from the changed bytes alone, after the formats
// inside the member (a signed module, an archive) are planned. Archives
// may follow each other, each padded with zeros to its blocks, and other
// formats may come between (an initramfs): each archive is a format of
// its own, ending at its trailer. The other cpio formats hold no sums.

#include <cstring>

#include "format.hpp"
#include "read.hpp"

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

bool new_format(const unsigned char* m) { return std::memcmp(m, "070701", 6) == 0 || std::memcmp(m, "070702", 6) == 0; }

}  // namespace

bool plan_cpio(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  bool failed = false;
  unsigned char h[HEADER];
  if (!read_exact(region, 0, h, 6, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  if (!new_format(h)) return false;
  const auto refuse = [answer, &region](container_status s) { return answer_with(answer, s, region.size); };
  container_status status = container_status::plain;
  std::int64_t at = 0;
  while (at + static_cast<std::int64_t>(HEADER) <= region.size && any_change_in(changes, at, region.size - at)) {
    std::uint32_t mode = 0, data_size = 0, name_size = 0, check = 0;
    if (!read_exact(region, at, h, HEADER, &failed) || !new_format(h) || !hex8(h + MODE_AT, &mode) ||
        !hex8(h + FILESIZE_AT, &data_size) || !hex8(h + NAMESIZE_AT, &name_size) || !hex8(h + CHECK_AT, &check))
      break;  // not a header: the archive ends here
    const std::int64_t data = round4(at + static_cast<std::int64_t>(HEADER) + name_size);
    const std::int64_t end = data + data_size;
    if (end > region.size) break;
    // GNU cpio sums neither symbolic links' targets nor archives without sums.
    const bool summed = std::memcmp(h, "070702", 6) == 0 && (mode & S_IFMT_BITS) != S_IFLNK_BITS;
    if (summed && any_change_in(changes, at + static_cast<std::int64_t>(CHECK_AT), 8))
      return refuse(container_status::unsupported);
    if (any_change_in(changes, data, data_size)) {
      const piece member{data, data_size};
      const container_status inner = plan_payload(region, &member, 1, changes, context);
      if (inner != container_status::plain && inner != container_status::fixed) return refuse(inner);
      if (inner == container_status::fixed) status = inner;
      if (summed) {
        for (std::size_t i = 0; i < changes.count; ++i) {
          const change& c = changes.items[i];
          if (!overlaps(c.offset, static_cast<std::int64_t>(c.size), data, data_size)) continue;
          if (c.offset < data || c.offset + static_cast<std::int64_t>(c.size) > end)
            return refuse(container_status::unsupported);
          for (std::size_t k = 0; k < c.size; ++k) check += std::uint32_t{c.bytes[k]} - std::uint32_t{c.old_bytes[k]};
        }
        // The digits in the case the archive wrote them in.
        bool lower = false;
        for (std::size_t i = 0; i < 8; ++i) lower = lower || (h[CHECK_AT + i] >= 'a' && h[CHECK_AT + i] <= 'f');
        const char* const digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(digits[(check >> (28 - 4 * i)) & 0xf]);
        if (!add_change(changes, at + static_cast<std::int64_t>(CHECK_AT), h + CHECK_AT, bytes, 8))
          return refuse(container_status::unsupported);
        status = container_status::fixed;
      }
    }
    unsigned char name[sizeof TRAILER];
    const bool trailer = name_size == sizeof TRAILER &&
                         read_exact(region, at + static_cast<std::int64_t>(HEADER), name, sizeof name, &failed) &&
                         std::memcmp(name, TRAILER, sizeof TRAILER) == 0;
    at = round4(end);
    if (trailer) break;
  }
  if (failed) return refuse(container_status::read_error);
  return answer_with(answer, status, at > 0 ? at : region.size);
}

}  // namespace stamptag
