// A Debian package (an ar archive whose first member is debian-binary): a
// field in its data.tar member changes a file whose MD5 the package's
// md5sums lists, inside control.tar, usually compressed: refused, with
// the package left as it was. A package signed with its _gpg members is
// refused wherever the field lies. Stamp the program before it is packed.

#include <cstring>

#include "container_formats.hpp"
#include "container_read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::size_t AR_MAGIC = 8, MEMBER_HEADER = 60;

// The decimal number in the |size| bytes at |p|, spaces after it.
bool decimal(const unsigned char* p, std::size_t size, std::int64_t* out) {
  std::int64_t v = 0;
  std::size_t i = 0;
  for (; i < size && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
  if (i == 0) return false;
  for (; i < size; ++i)
    if (p[i] != ' ') return false;
  *out = v;
  return true;
}

}  // namespace

bool plan_deb(const file_reader& file, std::int64_t field_offset, container_plan* plan) {
  bool failed = false;
  unsigned char head[AR_MAGIC + MEMBER_HEADER];
  if (!read_exact(file, 0, head, sizeof head, &failed)) return not_known(failed, plan);
  if (std::memcmp(head, "!<arch>\n", AR_MAGIC) != 0 || std::memcmp(head + AR_MAGIC, "debian-binary", 13) != 0)
    return false;
  *plan = plain();
  bool in_data = false, signed_package = false;
  for (std::int64_t at = AR_MAGIC; at + static_cast<std::int64_t>(MEMBER_HEADER) <= file.size;) {
    unsigned char member[MEMBER_HEADER];
    std::int64_t size = 0;
    if (!read_exact(file, at, member, sizeof member, &failed) || member[58] != '`' || member[59] != '\n' ||
        !decimal(member + 48, 10, &size))
      break;
    const std::int64_t data = at + static_cast<std::int64_t>(MEMBER_HEADER);
    if (size > file.size - data) break;
    if (std::memcmp(member, "_gpg", 4) == 0) signed_package = true;
    if (std::memcmp(member, "data.tar", 8) == 0 && overlaps(field_offset, FIELD, data, size)) in_data = true;
    at = data + size + (size & 1);
  }
  if (failed) *plan = refused(container_status::read_error);
  else if (signed_package) *plan = refused(container_status::signed_file);
  else if (in_data) *plan = refused(container_status::unsupported);
  return true;
}

}  // namespace stamptag
