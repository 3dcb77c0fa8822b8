// A shell script with an archive after it (makeself, shar, an
// installer's `tail -n +N "$0" | gzip -dc | tar x`): the script's text,
// then, at the start of a line, a compressed stream. The script holds no
// sum; it reaches to where the stream starts, so that the stream is
// planned as the format after it.

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

// How far into the file the stream is looked for: a self-extractor's
// script is a few KiB.
constexpr std::int64_t MAX_SCRIPT = 1024 * 1024;

// Whether |p| starts a compressed stream's magic number.
bool stream_magic(const unsigned char* p, std::size_t left) {
  const struct {
    const char* bytes;
    std::size_t size;
  } magics[] = {{"\x1f\x8b\x08", 3}, {"\xfd" "7zXZ\0", 6}, {"\x28\xb5\x2f\xfd", 4}, {"\x04\x22\x4d\x18", 4}};
  for (const auto& m : magics)
    if (left >= m.size && std::memcmp(p, m.bytes, m.size) == 0) return true;
  return false;
}

}  // namespace

bool plan_script(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  (void)context;
  bool failed = false;
  unsigned char head[2];
  if (!read_exact(region, 0, head, sizeof head, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  if (head[0] != '#' || head[1] != '!') return false;
  // As far as the first change, within the first MiB.
  std::int64_t limit = region.size < MAX_SCRIPT ? region.size : MAX_SCRIPT;
  for (std::size_t i = 0; i < changes.count; ++i)
    if (changes.items[i].offset < limit) limit = changes.items[i].offset;
  static unsigned char chunk[64 * 1024 + 8];
  for (std::int64_t at = 0; at < limit;) {
    const std::int64_t left = region.size - at;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(sizeof chunk)));
    if (!read_exact(region, at, chunk, n, &failed)) break;
    const std::size_t scan = static_cast<std::size_t>(std::min<std::int64_t>(limit - at, static_cast<std::int64_t>(n) - 8));
    for (std::size_t i = 0; i < scan; ++i) {
      if (chunk[i] != '\n' || !stream_magic(chunk + i + 1, n - i - 1)) continue;
      return answer_with(answer, container_status::plain, at + static_cast<std::int64_t>(i) + 1);
    }
    if (n <= 8) break;
    at += static_cast<std::int64_t>(n) - 8;
  }
  if (failed) return answer_with(answer, container_status::read_error, region.size);
  return answer_with(answer, container_status::plain, region.size);
}

}  // namespace stamptag
