// The container fix-ups: the bytes that a file's container derives from
// the field and that must change with it, so that the stamped file stays
// valid: a PE's CheckSum, a Mach-O's ad hoc page hashes, a stored ZIP
// entry's CRCs, a FIT image's hashes, a cabinet's block checksums, and the
// CRCs and sums of DFU files, uImages, PNG chunks and cpio members (one
// format per container_*.cpp, container_formats.hpp lists them). A file
// whose container signs the field with a key (Authenticode, a CMS code
// signature, a kernel module's appended signature, a signed JAR, APK, FIT,
// cabinet or package), or derives from it what this code cannot update,
// is refused. A file that declares none of these is plain: only the field
// changes.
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

// One write beyond the field's own, with the bytes it replaces, so that a
// write-back cut off partway can put them back.
struct extra_write {
  std::int64_t offset;
  std::size_t size;  // at most MAX_DIGEST_SIZE
  unsigned char bytes[MAX_DIGEST_SIZE];
  unsigned char old_bytes[MAX_DIGEST_SIZE];
};

// A slice's code directories (the one in slot 0 and five alternates), two
// pages each: the most writes a plan holds.
inline constexpr std::size_t MAX_EXTRA_WRITES = 12;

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
  std::size_t count;  // writes, for fixed
  extra_write writes[MAX_EXTRA_WRITES];
};

// Scratch space for plan_container_writes: one code page.
struct container_scratch {
  unsigned char page[MAX_CODE_PAGE];
};

// What else must change when the STAMP_FIELD_SIZE bytes at |field_offset|
// of |file| change from |old_field| to |new_field|. Reads headers, and the
// bytes a fix-up hashes: a signed Mach-O slice's one or two code pages, a
// cabinet's data block, a FIT image's payload, a DFU file whole. A
// malformed header (truncated, offsets past the end, counts that
// overflow, a slice outside the file) makes the file plain. With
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
