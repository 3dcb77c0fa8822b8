// A tar archive: 512-byte headers, each with the sum of its bytes (the
// sum's own 8 taken for spaces) in octal, then the member's data in
// 512-byte blocks, and two zero blocks at the end. A change in a header
// (a member named by the field) gets its sum updated, written as the
// archive wrote it; a change in a regular member's data is planned by
// the formats inside it, as tar keeps no sum over data.

#include <cstring>

#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::int64_t BLOCK = 512;
constexpr std::size_t SIZE_AT = 124, CHKSUM_AT = 148, CHKSUM_SIZE = 8, TYPE_AT = 156;

// The octal number in |size| bytes at |p|, spaces before it and a NUL or
// space after; or, with the high bit of the first byte set, base 256.
bool number(const unsigned char* p, std::size_t size, std::int64_t* out) {
  if ((p[0] & 0x80) != 0) {
    std::uint64_t v = p[0] & 0x7f;
    for (std::size_t i = 1; i < size; ++i) v = v << 8 | p[i];
    if (v > static_cast<std::uint64_t>(INT64_MAX / 2)) return false;
    *out = static_cast<std::int64_t>(v);
    return true;
  }
  std::size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  std::int64_t v = 0;
  std::size_t digits = 0;
  for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) v = v * 8 + (p[i] - '0');
  if (digits == 0) return false;
  for (; i < size; ++i)
    if (p[i] != ' ' && p[i] != 0) return false;
  *out = v;
  return true;
}

// The header's sum as its verifier takes it: every byte, the sum's own
// counted as spaces.
std::int64_t header_sum(const unsigned char* h) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(BLOCK); ++i)
    sum += i >= CHKSUM_AT && i < CHKSUM_AT + CHKSUM_SIZE ? ' ' : h[i];
  return sum;
}

// |sum| written over the stored sum |field|'s digits, their number and
// what surrounds them kept; false when it needs more digits.
bool write_sum(const unsigned char* field, std::int64_t sum, unsigned char* out) {
  std::memcpy(out, field, CHKSUM_SIZE);
  std::size_t first = 0;
  while (first < CHKSUM_SIZE && field[first] == ' ') ++first;
  std::size_t last = first;
  while (last < CHKSUM_SIZE && field[last] >= '0' && field[last] <= '7') ++last;
  for (std::size_t i = last; i > first; --i) {
    out[i - 1] = static_cast<unsigned char>('0' + (sum & 7));
    sum >>= 3;
  }
  return sum == 0;
}

bool all_zero(const unsigned char* p, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

bool plan_tar(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  bool failed = false;
  unsigned char h[BLOCK];
  if (!read_exact(region, 0, h, sizeof h, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  std::int64_t stored = 0;
  // A first header whose sum checks out, and that names a member.
  if (h[0] == 0 || !number(h + CHKSUM_AT, CHKSUM_SIZE, &stored) || stored != header_sum(h)) return false;
  const auto refuse = [answer, &region](container_status s) { return answer_with(answer, s, region.size); };
  container_status status = container_status::plain;
  std::int64_t at = 0;
  while (at + BLOCK <= region.size && any_change_in(changes, at, region.size - at)) {
    if (!read_exact(region, at, h, sizeof h, &failed)) break;
    if (all_zero(h, sizeof h)) {
      at = at + 2 * BLOCK < region.size ? at + 2 * BLOCK : region.size;
      break;  // the end blocks
    }
    std::int64_t size = 0;
    if (!number(h + CHKSUM_AT, CHKSUM_SIZE, &stored) || stored != header_sum(h) ||
        !number(h + SIZE_AT, 12, &size) || size > region.size)
      break;  // not a header: the archive ends here
    const std::int64_t data = at + BLOCK;
    const std::int64_t next = data + (size + BLOCK - 1) / BLOCK * BLOCK;
    if (any_change_in(changes, at, BLOCK)) {
      if (any_change_in(changes, at + static_cast<std::int64_t>(CHKSUM_AT), CHKSUM_SIZE))
        return refuse(container_status::unsupported);
      unsigned char changed[BLOCK], sum[CHKSUM_SIZE];
      if (!read_changed(region, changes, at, changed, sizeof changed, &failed)) break;
      if (!write_sum(h + CHKSUM_AT, header_sum(changed), sum) ||
          !add_change(changes, at + static_cast<std::int64_t>(CHKSUM_AT), h + CHKSUM_AT, sum, CHKSUM_SIZE))
        return refuse(container_status::unsupported);
      status = container_status::fixed;
    }
    // A regular member's bytes are the file; other members' data (long
    // names, pax records) is no format's.
    const unsigned char type = h[TYPE_AT];
    if ((type == '0' || type == 0 || type == '7') && data + size <= region.size &&
        any_change_in(changes, data, size)) {
      const piece member{data, size};
      const container_status inner = plan_payload(region, &member, 1, changes, context);
      if (inner != container_status::plain && inner != container_status::fixed) return refuse(inner);
      if (inner == container_status::fixed) status = inner;
    }
    at = next;
  }
  if (failed) return refuse(container_status::read_error);
  return answer_with(answer, status, at > 0 ? at : region.size);
}

}  // namespace stamptag
