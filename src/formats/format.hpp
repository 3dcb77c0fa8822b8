// The one interface every format's planner has, the table that lists
// them, and what they share to keep a plan's changes right: changes in a
// payload handed to the formats inside it, and their fix-ups handed back.
//
// A planner is given a region (some bytes of the file, as a file of its
// own: the whole file, a ZIP entry's data, a cabinet file's pieces) and
// the plan's changes in the region's offsets. It answers false when the
// region is not of its format. Otherwise it plans its payloads first
// (plan_payload), so that the formats inside add their fix-ups, then
// adds its own over every change in the bytes it covers, the inner ones'
// among them, or refuses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../container.hpp"

namespace stamptag {

// A plan's changes, in the offsets of the region being planned.
struct change_list {
  std::size_t count;
  change items[MAX_CHANGES];
};

struct plan_context {
  container_scratch* scratch;  // one page, for the formats that hash
  bool writes_wanted;          // false: the status alone (a FIT's hashes not computed)
  int depth;                   // payloads entered to reach this region
};

// What a planner found, for true.
struct format_answer {
  container_status status;
  // How far from the region's start the format reaches: the next one may
  // follow (a gzip member after a cpio archive). The region's size when
  // it takes it all.
  std::int64_t extent;
};

using format_planner = bool (*)(const file_reader& region, change_list& changes, plan_context& context,
                                format_answer* answer);

// Where a format is recognised in a region.
enum class found_at {
  end_whole,  // at its end, covering all before (a DFU suffix, a module signature)
  start,      // at its start (magic numbers)
  end,        // at its end, after bytes of any kind (a ZIP after a stub)
};

struct format_entry {
  const char* name;
  found_at where;
  format_planner plan;
};

// Every format, in the order they are tried (plan.cpp).
extern const format_entry FORMATS[];
extern const std::size_t FORMAT_COUNT;

// Which formats plan_region looks for.
enum class look_for {
  all,
  appended,  // only those found at a region's end after anything (a ZIP
             // after a program whose sum covers the whole file)
};

// The changes' fix-ups for the formats of |region|, appended to |changes|:
// those at its end that cover all, else those at its start, one after
// another as far as each reaches, then one at its end after anything.
container_status plan_region(const file_reader& region, change_list& changes, plan_context& context,
                             look_for what = look_for::all);

// Bytes of a payload: |size| at |at| of the region around it.
struct piece {
  std::int64_t at;
  std::int64_t size;
};

// plan_region over the payload made of |pieces| (in order, clear of each
// other) of |region|: the changes in them handed down in the payload's
// offsets, and the fix-ups of the formats inside handed back, split where
// they cross from one piece to the next. A payload deeper than the
// nesting limit is refused.
container_status plan_payload(const file_reader& region, const piece* pieces, std::size_t count,
                              change_list& changes, plan_context& context, look_for what = look_for::all);

// True when a change shares a byte with [at, at + size).
bool any_change_in(const change_list& changes, std::int64_t at, std::int64_t size);

// Appends a change of |size| bytes at |offset| from |old_bytes| to
// |new_bytes|. False when it would land on another change, or the list is
// full: the caller refuses.
bool add_change(change_list& changes, std::int64_t offset, const unsigned char* old_bytes,
                const unsigned char* new_bytes, std::size_t size);

// |crc| (a CRC-32 over [from, to)) updated for every change in those
// bytes; false when a change crosses their edge.
bool crc32_over_changes(const change_list& changes, std::int64_t from, std::int64_t to, std::uint32_t* crc);

// The bytes |out|[0, size), read at |offset|, made what they will be
// after every change.
void apply_changes(const change_list& changes, std::int64_t offset, unsigned char* out, std::size_t size);

// Reads |size| bytes at |offset| as they will be after every change.
bool read_changed(const file_reader& region, const change_list& changes, std::int64_t offset, unsigned char* out,
                  std::size_t size, bool* failed);

// |answer| set to |status| over the whole region; true, for a planner's
// return.
inline bool answer_with(format_answer* answer, container_status status, std::int64_t extent) {
  *answer = format_answer{status, extent};
  return true;
}

// The formats' planners (one file each in formats/).
bool plan_module_signature(const file_reader&, change_list&, plan_context&, format_answer*);  // kmod.cpp
bool plan_dfu(const file_reader&, change_list&, plan_context&, format_answer*);               // dfu.cpp
bool plan_uimage(const file_reader&, change_list&, plan_context&, format_answer*);            // uimage.cpp
bool plan_fit(const file_reader&, change_list&, plan_context&, format_answer*);               // fit.cpp
bool plan_cab(const file_reader&, change_list&, plan_context&, format_answer*);               // cab.cpp
bool plan_png(const file_reader&, change_list&, plan_context&, format_answer*);               // png.cpp
bool plan_cpio(const file_reader&, change_list&, plan_context&, format_answer*);              // cpio.cpp
bool plan_tar(const file_reader&, change_list&, plan_context&, format_answer*);               // tar.cpp
bool plan_deb(const file_reader&, change_list&, plan_context&, format_answer*);               // deb.cpp
bool plan_uboot_env(const file_reader&, change_list&, plan_context&, format_answer*);         // uboot_env.cpp
bool plan_script(const file_reader&, change_list&, plan_context&, format_answer*);            // script.cpp
bool plan_gzip(const file_reader&, change_list&, plan_context&, format_answer*);              // gzip.cpp
bool plan_unkept(const file_reader&, change_list&, plan_context&, format_answer*);            // unkept.cpp
bool plan_pe(const file_reader&, change_list&, plan_context&, format_answer*);                // pe.cpp
bool plan_macho(const file_reader&, change_list&, plan_context&, format_answer*);             // macho.cpp
bool plan_zip(const file_reader&, change_list&, plan_context&, format_answer*);               // zip.cpp

// Whether |region| starts with a PE whose CheckSum is kept (pe.cpp): a sum
// over what it takes for its whole file.
bool has_pe_checksum(const file_reader& region);

}  // namespace stamptag
