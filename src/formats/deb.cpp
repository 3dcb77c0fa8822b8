// A Debian package (an ar archive whose first member is debian-binary): a
// change in its data.tar member changes a file whose MD5 the package's
// md5sums lists, inside control.tar, usually compressed: refused, with
// the package left as it was. A change in another member (control.tar)
// is planned by the formats inside it. A package signed with its _gpg
// members is refused wherever the field lies. Stamp the program before it
// is packed.

#include <cstring>

#include "format.hpp"
#include "read.hpp"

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

bool plan_deb(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  bool failed = false;
  unsigned char head[AR_MAGIC + MEMBER_HEADER];
  if (!read_exact(region, 0, head, sizeof head, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  if (std::memcmp(head, "!<arch>\n", AR_MAGIC) != 0 || std::memcmp(head + AR_MAGIC, "debian-binary", 13) != 0)
    return false;
  bool in_data = false, signed_package = false;
  piece members[16];
  std::size_t changed = 0;
  for (std::int64_t at = AR_MAGIC; at + static_cast<std::int64_t>(MEMBER_HEADER) <= region.size;) {
    unsigned char member[MEMBER_HEADER];
    std::int64_t size = 0;
    if (!read_exact(region, at, member, sizeof member, &failed) || member[58] != '`' || member[59] != '\n' ||
        !decimal(member + 48, 10, &size))
      break;
    const std::int64_t data = at + static_cast<std::int64_t>(MEMBER_HEADER);
    if (size > region.size - data) break;
    if (std::memcmp(member, "_gpg", 4) == 0) signed_package = true;
    if (any_change_in(changes, data, size)) {
      if (std::memcmp(member, "data.tar", 8) == 0) in_data = true;
      else if (changed < 16) members[changed++] = piece{data, size};
      else in_data = true;  // more members than a package has: refused
    }
    at = data + size + (size & 1);
  }
  const auto done = [answer, &region](container_status s) { return answer_with(answer, s, region.size); };
  if (failed) return done(container_status::read_error);
  if (signed_package) return done(container_status::signed_file);
  if (in_data) return done(container_status::unsupported);
  container_status status = container_status::plain;
  for (std::size_t i = 0; i < changed; ++i) {
    const container_status inner = plan_payload(region, &members[i], 1, changes, context);
    if (inner != container_status::plain && inner != container_status::fixed) return done(inner);
    if (inner == container_status::fixed) status = inner;
  }
  return done(status);
}

}  // namespace stamptag
