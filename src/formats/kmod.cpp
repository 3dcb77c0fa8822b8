// Linux kernel modules with an appended signature (scripts/sign-file): the
// module's bytes, then the PKCS#7 signature, then struct module_signature
// (12 bytes, the signature's length big-endian in its last 4), then the
// 28-byte marker. The signature covers every byte before it, so a field
// anywhere in the file can be stamped only by whoever holds the key.

#include <cstring>

#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr char MODULE_SIGNATURE_MARKER[] = "~Module signature appended~\n";
constexpr std::size_t MARKER_SIZE = sizeof MODULE_SIGNATURE_MARKER - 1;  // 28
constexpr std::size_t MODULE_SIGNATURE_INFO = 12;

}  // namespace

bool plan_module_signature(const file_reader& region, change_list& changes, plan_context& context,
                           format_answer* answer) {
  (void)changes;  // the signature covers the whole module, and itself
  (void)context;
  const std::int64_t tail = static_cast<std::int64_t>(MARKER_SIZE + MODULE_SIGNATURE_INFO);
  if (region.size < tail) return false;
  bool failed = false;
  unsigned char end[MARKER_SIZE];
  if (!read_exact(region, region.size - static_cast<std::int64_t>(MARKER_SIZE), end, MARKER_SIZE, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  if (std::memcmp(end, MODULE_SIGNATURE_MARKER, MARKER_SIZE) != 0) return false;
  // Declared signed: refused, whether or not the rest parses.
  return answer_with(answer, container_status::signed_file, region.size);
}

}  // namespace stamptag
