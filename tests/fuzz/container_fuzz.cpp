// Fuzz target for the container parsers: any bytes, as a file with the
// field at an offset the input chooses, must give a plan whose every read
// and write lies inside the file, whose writes leave the field alone and
// replace the bytes they say they replace, and no crash.
// Input: 4 bytes, the field's offset (little-endian, taken modulo the
// room left), then the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container.hpp"

namespace {

using namespace stamptag;

struct memory {
  const std::uint8_t* data;
  std::int64_t size;
};

bool read_memory(void* context, std::int64_t offset, unsigned char* out, std::size_t size,
                 std::size_t* got) {
  const auto* m = static_cast<const memory*>(context);
  if (offset < 0 || offset > m->size) {
    std::fprintf(stderr, "read at %lld of a %lld-byte file\n", static_cast<long long>(offset),
                 static_cast<long long>(m->size));
    std::abort();
  }
  const std::int64_t room = m->size - offset;
  *got = static_cast<std::int64_t>(size) < room ? size : static_cast<std::size_t>(room);
  std::memcpy(out, m->data + offset, *got);
  return true;
}

container_scratch scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 4 + STAMP_FIELD_SIZE) return 0;
  const std::uint32_t chosen = static_cast<std::uint32_t>(input[0]) | input[1] << 8 |
                               input[2] << 16 | static_cast<std::uint32_t>(input[3]) << 24;
  const memory file{input + 4, static_cast<std::int64_t>(size - 4)};
  const std::int64_t field = chosen % (file.size - static_cast<std::int64_t>(STAMP_FIELD_SIZE) + 1);
  static const unsigned char stamp[] = "COMPILED ON 07/04/91 - 14:05";
  const file_reader reader{read_memory, const_cast<memory*>(&file), file.size};
  const container_plan plan =
      plan_container_writes(reader, field, file.data + field, stamp, &scratch);
  if (plan.count > MAX_CHANGES - 1 || (plan.status != container_status::fixed && plan.count != 0))
    std::abort();
  for (std::size_t i = 0; i < plan.count; ++i) {
    const change& w = plan.writes[i];
    if (w.offset < 0 || w.size == 0 || w.size > MAX_DIGEST_SIZE ||
        w.offset > file.size - static_cast<std::int64_t>(w.size))
      std::abort();
    if (w.offset < field + static_cast<std::int64_t>(STAMP_FIELD_SIZE) &&
        field < w.offset + static_cast<std::int64_t>(w.size))
      std::abort();
    if (std::memcmp(w.old_bytes, file.data + w.offset, w.size) != 0) std::abort();
  }
  return 0;
}
