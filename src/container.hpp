// The container fix-ups: the bytes that a file's formats derive from the
// field and that must change with it, so that the stamped file stays
// valid. A plan is a list of changes, the field's first; each format whose
// bytes hold changes adds its own (a CRC, a sum, a hash), innermost first,
// and the format around it then covers those too, out to the file's
// outermost format: a PNG stored in a ZIP archive appended to a PE gets
// its chunk CRC, then the entry's CRCs, then the CheckSum. A format that
// signs its bytes with a key, or derives from them what this code cannot
// update, refuses the file. The formats are in formats/, one file each,
// behind the one interface of formats/format.hpp.
//
// Pure: the file is read through a callback, and every offset is checked
// against the file's size before it is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest.hpp"
#include "field.hpp"

namespace stamptag {

// Reads up to |size| bytes at |offset| into |out| and sets |*got|; fewer
// only at the end of the file. False on a failed read.
struct file_reader {
  bool (*read)(void* context, std::int64_t offset, unsigned char* out, std::size_t size,
               std::size_t* got);
  void* context;
  std::int64_t size;  // the file's size in bytes
};

// One change of a plan: |size| bytes at |offset|, with the bytes they
// replace, so that a write-back cut off partway can put them back.
struct change {
  std::int64_t offset;
  std::size_t size;  // at most MAX_DIGEST_SIZE
  unsigned char bytes[MAX_DIGEST_SIZE];
  unsigned char old_bytes[MAX_DIGEST_SIZE];
};

// The most changes a plan holds, the field's among them: a Mach-O slice's
// six code directories, two pages each, with room for the formats around
// it.
inline constexpr std::size_t MAX_CHANGES = 32;

// The largest code page hashed here (2^16 bytes); the pages of every
// known signer are 4 or 16 KiB.
inline constexpr std::size_t MAX_CODE_PAGE = 64 * 1024;

enum class container_status {
  plain,              // no fix-up: only the field changes
  fixed,              // the writes in the plan keep the container valid
  signed_file,        // a signature with a key covers the field: refuse
  unknown_signature,  // a code signature this code cannot update: refuse
  unsupported,        // a checksum over the field this code cannot update
                      // (a compressed ZIP entry, an archive it cannot walk): refuse
  read_error,         // a read of the file failed
};

struct container_plan {
  container_status status;
  std::size_t count;  // writes besides the field's, for fixed
  change writes[MAX_CHANGES - 1];
};

// Scratch space for plan_container_writes: one code page.
struct container_scratch {
  unsigned char page[MAX_CODE_PAGE];
};

// What else must change when the STAMP_FIELD_SIZE bytes at |field_offset|
// of |file| change from |old_field| to |new_field|. Reads headers, and the
// bytes a fix-up hashes or checks: a signed Mach-O slice's code pages, a
// cabinet's data blocks, a FIT image's payload, a DFU file or a U-Boot
// environment whole, a gzip stream inflated once. A malformed PE or
// Mach-O header (truncated, offsets past the end) makes the file plain; a
// format that declares itself and cannot be walked refuses it. With
// |writes_wanted| false only the status counts: a FIT image's hashes,
// which take a pass over its payload, are not computed.
container_plan plan_container_writes(const file_reader& file, std::int64_t field_offset,
                                     const unsigned char* old_field,
                                     const unsigned char* new_field,
                                     container_scratch* scratch, bool writes_wanted = true);

// The PE CheckSum |stored| of a file of |file_size| bytes after the bytes
// at |offset| change from |old_bytes| to |new_bytes| (|size| of each): the
// ones'-complement sum of the file's 16-bit little-endian words, updated
// as RFC 1624 updates an IP checksum, plus the file's size. |stored|
// unchanged when it cannot be a valid CheckSum of that file.
std::uint32_t updated_pe_checksum(std::uint32_t stored, std::int64_t file_size,
                                  std::int64_t offset, const unsigned char* old_bytes,
                                  const unsigned char* new_bytes, std::size_t size);

}  // namespace stamptag
