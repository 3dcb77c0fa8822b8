// The walk from the field outward: which formats a region holds, their
// payloads planned before them, and the changes handed between a payload's
// offsets and its region's.

#include <cstring>

#include "format.hpp"
#include "read.hpp"
#include "../crc32.hpp"

namespace stamptag {

using namespace container_read;

// Tried in this order. Those at a region's end that cover all come first:
// they are outermost. Those at its start differ in their magic numbers, so
// one at most is a region's; PE and Mach-O last, as they look furthest.
const format_entry FORMATS[] = {
    {"kernel module signature", found_at::end_whole, plan_module_signature},
    {"DFU", found_at::end_whole, plan_dfu},
    {"uImage", found_at::start, plan_uimage},
    {"FIT", found_at::start, plan_fit},
    {"cabinet", found_at::start, plan_cab},
    {"PNG, MNG, JNG", found_at::start, plan_png},
    {"cpio", found_at::start, plan_cpio},
    {"Debian package", found_at::start, plan_deb},
    {"tar", found_at::start, plan_tar},
    {"U-Boot environment", found_at::start, plan_uboot_env},
    {"gzip", found_at::start, plan_gzip},
    {"shell script", found_at::start, plan_script},
    {"xz, zstd, lz4, RPM", found_at::start, plan_unkept},
    {"PE", found_at::start, plan_pe},
    {"Mach-O", found_at::start, plan_macho},
    {"ZIP", found_at::end, plan_zip},
};
const std::size_t FORMAT_COUNT = sizeof FORMATS / sizeof FORMATS[0];

namespace {

// Deeper than any build's nesting (a PNG in a ZIP in a cabinet in a PE is
// four): past it, a payload is refused rather than looked into.
constexpr int MAX_NESTING = 8;

// The largest payload split into pieces (a cabinet file over its blocks).
constexpr std::size_t MAX_PIECES = 4096;

bool refusal(container_status s) { return s != container_status::plain && s != container_status::fixed; }

// |a| and |b| together: a refusal wins, then a fix-up.
container_status joined(container_status a, container_status b) {
  if (refusal(a)) return a;
  if (refusal(b)) return b;
  return a == container_status::fixed || b == container_status::fixed ? container_status::fixed
                                                                       : container_status::plain;
}

// A payload as a file of its own: its pieces, each with where it starts
// in the payload's offsets.
struct view {
  const file_reader* region;
  const piece* pieces;
  std::size_t count;
  std::int64_t starts[MAX_PIECES];
};

// The piece holding payload offset |offset|, by binary search.
std::size_t piece_of(const view& v, std::int64_t offset) {
  std::size_t lo = 0, hi = v.count;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (v.starts[mid] <= offset) lo = mid;
    else hi = mid;
  }
  return lo;
}

bool read_view(void* context, std::int64_t offset, unsigned char* out, std::size_t size, std::size_t* got) {
  const auto* v = static_cast<const view*>(context);
  *got = 0;
  for (std::size_t k = piece_of(*v, offset); size > 0 && k < v->count; ++k) {
    const std::int64_t in_piece = offset - v->starts[k];
    const std::int64_t left = v->pieces[k].size - in_piece;
    if (left <= 0) continue;
    const std::size_t n = static_cast<std::size_t>(left) < size ? static_cast<std::size_t>(left) : size;
    std::size_t part = 0;
    if (!v->region->read(v->region->context, v->pieces[k].at + in_piece, out, n, &part)) return false;
    *got += part;
    if (part < n) return true;
    out += n;
    offset += static_cast<std::int64_t>(n);
    size -= n;
  }
  return true;
}

// Each part of |c| that lies in piece |k| of |v|, in the payload's offsets
// (|down|) or the region's, handed to |put|.
template <typename Put>
bool split(const view& v, const change& c, bool down, Put put) {
  for (std::size_t k = 0; k < v.count; ++k) {
    const std::int64_t from = down ? v.pieces[k].at : v.starts[k];
    const std::int64_t to = from + v.pieces[k].size;
    const std::int64_t end = c.offset + static_cast<std::int64_t>(c.size);
    const std::int64_t lo = c.offset > from ? c.offset : from, hi = end < to ? end : to;
    if (lo >= hi) continue;
    const std::size_t skip = static_cast<std::size_t>(lo - c.offset);
    const std::int64_t mapped = down ? v.starts[k] + (lo - from) : v.pieces[k].at + (lo - from);
    if (!put(mapped, c.old_bytes + skip, c.bytes + skip, static_cast<std::size_t>(hi - lo))) return false;
  }
  return true;
}

// The format of |what| at |region|'s start, or at its end after anything.
bool plan_with(found_at where, const file_reader& region, change_list& changes, plan_context& context,
               format_answer* answer) {
  for (std::size_t i = 0; i < FORMAT_COUNT; ++i)
    if (FORMATS[i].where == where && FORMATS[i].plan(region, changes, context, answer)) return true;
  return false;
}

// The first offset from |at| on that holds no zero, up to |limit|.
std::int64_t past_zeros(const file_reader& region, std::int64_t at, std::int64_t limit, bool* failed) {
  static unsigned char chunk[64 * 1024];
  while (at < limit) {
    const std::size_t n = limit - at < static_cast<std::int64_t>(sizeof chunk) ? static_cast<std::size_t>(limit - at) : sizeof chunk;
    if (!read_exact(region, at, chunk, n, failed)) return at;
    for (std::size_t i = 0; i < n; ++i)
      if (chunk[i] != 0) return at + static_cast<std::int64_t>(i);
    at += static_cast<std::int64_t>(n);
  }
  return at;
}

// The first change's offset at or after |at|, or the region's size.
std::int64_t first_change_from(const change_list& changes, std::int64_t at, std::int64_t size) {
  std::int64_t first = size;
  for (std::size_t i = 0; i < changes.count; ++i) {
    const std::int64_t o = changes.items[i].offset;
    if (o + static_cast<std::int64_t>(changes.items[i].size) > at && o < first) first = o < at ? at : o;
  }
  return first;
}

}  // namespace

bool any_change_in(const change_list& changes, std::int64_t at, std::int64_t size) {
  for (std::size_t i = 0; i < changes.count; ++i)
    if (overlaps(changes.items[i].offset, static_cast<std::int64_t>(changes.items[i].size), at, size)) return true;
  return false;
}

bool add_change(change_list& changes, std::int64_t offset, const unsigned char* old_bytes,
                const unsigned char* new_bytes, std::size_t size) {
  if (changes.count == MAX_CHANGES || size == 0 || size > MAX_DIGEST_SIZE ||
      any_change_in(changes, offset, static_cast<std::int64_t>(size)))
    return false;
  change& c = changes.items[changes.count++];
  c.offset = offset;
  c.size = size;
  std::memcpy(c.old_bytes, old_bytes, size);
  std::memcpy(c.bytes, new_bytes, size);
  return true;
}

bool crc32_over_changes(const change_list& changes, std::int64_t from, std::int64_t to, std::uint32_t* crc) {
  for (std::size_t i = 0; i < changes.count; ++i) {
    const change& c = changes.items[i];
    const std::int64_t size = static_cast<std::int64_t>(c.size);
    if (!overlaps(c.offset, size, from, to - from)) continue;
    if (c.offset < from || c.offset + size > to) return false;
    *crc = updated_crc32(*crc, c.old_bytes, c.bytes, c.size, static_cast<std::uint64_t>(to - c.offset - size));
  }
  return true;
}

void apply_changes(const change_list& changes, std::int64_t offset, unsigned char* out, std::size_t size) {
  const std::int64_t end = offset + static_cast<std::int64_t>(size);
  for (std::size_t i = 0; i < changes.count; ++i) {
    const change& c = changes.items[i];
    for (std::size_t k = 0; k < c.size; ++k) {
      const std::int64_t at = c.offset + static_cast<std::int64_t>(k);
      if (at >= offset && at < end) out[at - offset] = c.bytes[k];
    }
  }
}

bool read_changed(const file_reader& region, const change_list& changes, std::int64_t offset, unsigned char* out,
                  std::size_t size, bool* failed) {
  if (!read_exact(region, offset, out, size, failed)) return false;
  apply_changes(changes, offset, out, size);
  return true;
}

namespace {

// |plan| run over the payload made of |pieces| of |region|, as a file of
// its own: the changes in the pieces handed down in its offsets, and those
// it adds handed back.
template <typename Plan>
container_status in_payload(const file_reader& region, const piece* pieces, std::size_t count,
                            change_list& changes, plan_context& context, Plan plan) {
  if (count > MAX_PIECES || context.depth >= MAX_NESTING) return container_status::unsupported;
  static view views[MAX_NESTING];  // one per level: the walk is single-threaded
  view& v = views[context.depth];
  v.region = &region;
  v.pieces = pieces;
  v.count = count;
  std::int64_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    v.starts[k] = total;
    total += pieces[k].size;
  }
  change_list inner{};
  for (std::size_t i = 0; i < changes.count; ++i) {
    const bool ok = split(v, changes.items[i], true,
                          [&inner](std::int64_t at, const unsigned char* o, const unsigned char* n, std::size_t s) {
                            return add_change(inner, at, o, n, s);
                          });
    if (!ok) return container_status::unsupported;
  }
  if (inner.count == 0) return container_status::plain;
  const std::size_t handed = inner.count;
  const file_reader payload{read_view, &v, total};
  ++context.depth;
  const container_status status = plan(payload, inner);
  --context.depth;
  if (refusal(status)) return status;
  for (std::size_t i = handed; i < inner.count; ++i) {
    const bool ok = split(v, inner.items[i], false,
                          [&changes](std::int64_t at, const unsigned char* o, const unsigned char* n, std::size_t s) {
                            return add_change(changes, at, o, n, s);
                          });
    if (!ok) return container_status::unsupported;
  }
  return status;
}

}  // namespace

container_status plan_payload(const file_reader& region, const piece* pieces, std::size_t count,
                              change_list& changes, plan_context& context, look_for what) {
  return in_payload(region, pieces, count, changes, context,
                    [&context, what](const file_reader& payload, change_list& inner) {
                      return plan_region(payload, inner, context, what);
                    });
}

container_status plan_region(const file_reader& region, change_list& changes, plan_context& context,
                             look_for what) {
  if (!any_change_in(changes, 0, region.size)) return container_status::plain;
  format_answer answer{container_status::plain, region.size};
  if (what == look_for::appended)
    return plan_with(found_at::end, region, changes, context, &answer) ? answer.status : container_status::plain;
  if (plan_with(found_at::end_whole, region, changes, context, &answer)) return answer.status;
  // One format after another, each from where the last one ended, as far
  // as changes lie; zeros between them skipped, as the kernel skips an
  // initramfs's.
  container_status status = container_status::plain;
  bool failed = false;
  std::int64_t from = 0;
  while (from < region.size) {
    format_answer found{container_status::plain, 0};
    bool known = false;
    if (from == 0) {
      known = plan_with(found_at::start, region, changes, context, &found);
    } else {
      const piece rest{from, region.size - from};
      const container_status s =
          in_payload(region, &rest, 1, changes, context, [&](const file_reader& tail, change_list& inner) {
            known = plan_with(found_at::start, tail, inner, context, &found);
            return known ? found.status : container_status::plain;
          });
      if (refusal(s)) return s;
    }
    if (!known) {
      // Zeros before a format (padding to a block) are skipped as the
      // zeros between two.
      const std::int64_t next = past_zeros(region, from, first_change_from(changes, from, region.size), &failed);
      if (failed) return container_status::read_error;
      if (next == from) break;
      from = next;
      continue;
    }
    status = joined(status, found.status);
    if (refusal(status) || found.extent <= 0 || found.extent >= region.size - from) return status;
    from += found.extent;
    if (!any_change_in(changes, from, region.size - from)) return status;
    from = past_zeros(region, from, first_change_from(changes, from, region.size), &failed);
    if (failed) return container_status::read_error;
  }
  // Nothing known from here on: a ZIP archive may end the region, its
  // stub whatever came before. Its fix-ups must lie past the formats
  // before it, whose sums were done without them.
  const std::size_t before = changes.count;
  if (!plan_with(found_at::end, region, changes, context, &answer)) return status;
  for (std::size_t i = before; i < changes.count; ++i)
    if (changes.items[i].offset < from) return container_status::unsupported;
  return joined(status, answer.status);
}

container_plan plan_container_writes(const file_reader& file, std::int64_t field_offset,
                                     const unsigned char* old_field, const unsigned char* new_field,
                                     container_scratch* scratch, bool writes_wanted) {
  if (field_offset < 0 || field_offset > file.size - FIELD) return plain();
  change_list changes{};
  (void)add_change(changes, field_offset, old_field, new_field, STAMP_FIELD_SIZE);
  plan_context context{scratch, writes_wanted, 0};
  container_plan plan = plain();
  plan.status = plan_region(file, changes, context);
  if (plan.status == container_status::fixed) {
    for (std::size_t i = 1; i < changes.count; ++i) plan.writes[plan.count++] = changes.items[i];
    if (plan.count == 0) plan.status = container_status::plain;
  } else if (plan.status != container_status::plain) {
    plan = refused(plan.status);
  }
  return plan;
}

}  // namespace stamptag
