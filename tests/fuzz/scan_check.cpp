#include "scan_check.hpp"

#include <cstring>
#include <vector>

#include "search.hpp"
#include "field.hpp"
#include "scan.hpp"

namespace stamptag::fuzzing {

namespace {

std::size_t reference(const std::uint8_t* p, std::size_t n) {
  // Adding to i instead of subtracting from n keeps inputs shorter than a field from wrapping
  // around.
  for (std::size_t i = 0; i + STAMP_FIELD_SIZE <= n; ++i)
    if (std::memcmp(p + i, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE) == 0) return i;
  return NOT_FOUND;
}

std::string differs(const char* what, std::size_t got, std::size_t want) {
  return std::string(what) + ": got " + std::to_string(got) + ", want " + std::to_string(want);
}

}  // namespace

bool decode(const std::uint8_t* input, std::size_t size, fuzz_input* out) {
  if (size < 2) return false;
  // Bytes ff 2f give 2fff: chunk 1 + 4095 = 4096, misalignment 2. The chunk is never zero, and the
  // data stays in the caller's buffer.
  const unsigned head = input[0] | (input[1] << 8);
  *out = {1 + (head % MAX_CHUNK), head >> 12, input + 2, size - 2};
  return true;
}

std::string check_searches(const fuzz_input& in) {
  const std::size_t want = reference(in.data, in.size);
  // A copy that ends where its allocation ends, so a read past the end
  // trips the address sanitizer.
  std::vector<unsigned char> storage(in.misalign + in.size);
  // With no contents, the pointers may be null, which memcpy does not allow even for zero bytes.
  if (in.size > 0) std::memcpy(storage.data() + in.misalign, in.data, in.size);
  const unsigned char* copy = storage.data() + in.misalign;
  std::vector<search_variant> variants = runnable_variants();
  variants.push_back({"find_field", find_field});
  for (const search_variant& v : variants) {
    const std::size_t got = v.fn(copy, in.size);
    if (got != want) return differs(v.name, got, want);
  }
  return "";
}

std::string check_file_scan(const fuzz_input& in, file_handle file) {
  const std::size_t want = reference(in.data, in.size);
  static unsigned char buffer[scan_buffer_size(MAX_CHUNK)];
  const scan_result r = find_placeholder(file, buffer, in.chunk);
  if (want == NOT_FOUND) {
    if (r.status != scan_status::not_found)
      return differs("find_placeholder status", static_cast<std::size_t>(r.status), 1);
  } else {
    if (r.status != scan_status::found)
      return differs("find_placeholder status", static_cast<std::size_t>(r.status), 0);
    if (static_cast<std::size_t>(r.offset) != want)
      return differs("find_placeholder offset", static_cast<std::size_t>(r.offset), want);
  }
  // The mapped scan, in windows of one page (or two), so that inputs of a
  // few pages cross seams, on each of its paths; where the system maps
  // nothing, it reads.
  const std::size_t page = map_granularity() == 0 ? 4096 : map_granularity();
  for (const scan_path path : {scan_path::chosen, scan_path::mapped, scan_path::read}) {
    const scan_result m = find_placeholder_mapped(file, buffer, in.chunk, page * (1 + in.misalign % 2),
                                                  DEFAULT_MAP_ADVICE, path);
    const char* const name = path == scan_path::read ? "find_placeholder_mapped (read)"
                             : path == scan_path::mapped ? "find_placeholder_mapped (mapped)"
                                                         : "find_placeholder_mapped";
    if (m.status != r.status)
      return differs(name, static_cast<std::size_t>(m.status), static_cast<std::size_t>(r.status));
    if (m.status == scan_status::found && m.offset != r.offset)
      return differs(name, static_cast<std::size_t>(m.offset), want);
  }
  // The chosen path again, its windows' faults taken from the input's own
  // bytes, so that the fuzzer drives it through every change of way.
  struct input_faults {
    const fuzz_input* in;
    std::int64_t calls, total;
  } faults{&in, 0, 0};
  const fault_counter counter{[](void* context) {
                                auto* const f = static_cast<input_faults*>(context);
                                const std::size_t window = static_cast<std::size_t>(f->calls++ / 2);
                                if (f->calls % 2 == 0 && f->in->size > 0 && (f->in->data[window % f->in->size] & 1) != 0)
                                  f->total += std::int64_t{1} << 20;
                                return f->total;
                              },
                              &faults};
  const scan_result mixed =
      find_placeholder_mapped(file, buffer, in.chunk, page * (1 + in.misalign % 2), DEFAULT_MAP_ADVICE,
                              scan_path::chosen, &counter);
  if (mixed.status != r.status)
    return differs("find_placeholder_mapped (mixed faults)", static_cast<std::size_t>(mixed.status),
                   static_cast<std::size_t>(r.status));
  if (mixed.status == scan_status::found && mixed.offset != r.offset)
    return differs("find_placeholder_mapped (mixed faults)", static_cast<std::size_t>(mixed.offset), want);
  // With the helper, in windows of a page and blocks of one or two, so
  // that inputs of four pages or more are shared out between the two
  // workers.
  static unsigned char helper_buffer[scan_buffer_size(MAX_CHUNK)];
  const std::size_t window = page;
  const scan_helper helper{helper_buffer, static_cast<std::int64_t>(page * (1 + in.chunk % 2)), nullptr, nullptr};
  const scan_path way = in.misalign % 3 == 0 ? scan_path::chosen : in.misalign % 3 == 1 ? scan_path::mapped : scan_path::read;
  const scan_result shared =
      find_placeholder_mapped(file, buffer, in.chunk, window, DEFAULT_MAP_ADVICE, way, nullptr, &helper);
  if (shared.status != r.status)
    return differs("find_placeholder_mapped (two workers)", static_cast<std::size_t>(shared.status),
                   static_cast<std::size_t>(r.status));
  if (shared.status == scan_status::found && shared.offset != r.offset)
    return differs("find_placeholder_mapped (two workers)", static_cast<std::size_t>(shared.offset), want);
  return "";
}

}  // namespace stamptag::fuzzing
