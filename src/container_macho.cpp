#include <cstring>

#include "container_formats.hpp"
#include "container_read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

// ---- Mach-O ------------------------------------------------------------

constexpr std::uint32_t FAT_MAGIC = 0xcafebabe;
constexpr std::uint32_t FAT_MAGIC_64 = 0xcafebabf;
// More slices than any universal file holds: a Java class file, which
// shares the fat magic, gives its version number here.
constexpr std::uint32_t MAX_SLICES = 64;
constexpr std::uint32_t MH_MAGIC = 0xfeedface;
constexpr std::uint32_t MH_MAGIC_64 = 0xfeedfacf;
constexpr std::uint32_t MH_CIGAM = 0xcefaedfe;
constexpr std::uint32_t MH_CIGAM_64 = 0xcffaedfe;
constexpr std::uint32_t LC_CODE_SIGNATURE = 0x1d;
constexpr std::uint32_t SUPERBLOB_MAGIC = 0xfade0cc0;
constexpr std::uint32_t CODEDIRECTORY_MAGIC = 0xfade0c02;
constexpr std::uint32_t BLOBWRAPPER_MAGIC = 0xfade0b01;
constexpr std::uint32_t SLOT_CODEDIRECTORY = 0;
constexpr std::uint32_t SLOT_ALTERNATE_FIRST = 0x1000;
constexpr std::uint32_t SLOT_ALTERNATE_LAST = 0x1004;
constexpr std::uint32_t SLOT_SIGNATURE = 0x10000;
constexpr std::uint32_t BLOBWRAPPER_HEADER = 8;  // an empty CMS blob is this alone
constexpr std::uint32_t CODEDIRECTORY_V_LIMIT64 = 0x20300;
constexpr std::size_t MAX_CODEDIRECTORIES = 6;

// The slice of |file| that holds the field whole: its start and size. A
// thin file is one slice. False when the field lies in none.
bool find_slice(const file_reader& file, std::int64_t field_offset, std::int64_t* start,
                std::int64_t* size, bool* failed) {
  unsigned char head[8];
  if (!read_exact(file, 0, head, sizeof head, failed)) return false;
  const std::uint32_t magic = be32(head);
  if (magic != FAT_MAGIC && magic != FAT_MAGIC_64) {
    *start = 0;
    *size = file.size;
    return true;
  }
  const std::uint32_t slices = be32(head + 4);
  if (slices == 0 || slices > MAX_SLICES) return false;
  const std::size_t entry = magic == FAT_MAGIC ? 20 : 32;
  for (std::uint32_t i = 0; i < slices; ++i) {
    unsigned char arch[32];
    if (!read_exact(file, 8 + static_cast<std::int64_t>(i * entry), arch, entry, failed)) return false;
    const std::uint64_t offset = magic == FAT_MAGIC ? be32(arch + 8) : be64(arch + 8);
    const std::uint64_t length = magic == FAT_MAGIC ? be32(arch + 12) : be64(arch + 16);
    const std::uint64_t file_size = static_cast<std::uint64_t>(file.size);
    if (offset > file_size || length > file_size - offset) continue;  // outside the file
    const std::int64_t s = static_cast<std::int64_t>(offset), n = static_cast<std::int64_t>(length);
    if (field_offset >= s && n >= FIELD && field_offset - s <= n - FIELD) {
      *start = s;
      *size = n;
      return true;
    }
  }
  return false;
}

// A code directory's hash type as a digest, and its hash size; false for
// a type this code does not know.
bool hash_of_type(std::uint32_t type, digest_kind* kind, std::size_t* size) {
  switch (type) {
    case 1: *kind = digest_kind::sha1; *size = 20; return true;
    case 2: *kind = digest_kind::sha256; *size = 32; return true;
    case 3: *kind = digest_kind::sha256; *size = 20; return true;  // SHA-256, truncated
    case 4: *kind = digest_kind::sha384; *size = 48; return true;
    default: return false;
  }
}

struct slice_view {
  const file_reader& file;
  std::int64_t start, size;  // the slice, in the file
  std::int64_t field;        // the field's offset in the slice
};

// Adds to |plan| the page-hash writes of the code directory at |directory|
// (an offset in the file) of |length| bytes. A malformed directory makes
// the file plain (false, |plan| plain); one this code cannot update
// refuses it.
bool plan_code_directory(const slice_view& slice, std::int64_t directory, std::uint32_t length,
                         const unsigned char* new_field, container_scratch* scratch,
                         container_plan* plan) {
  bool failed = false;
  unsigned char cd[64] = {};
  const std::size_t header = length < sizeof cd ? length : sizeof cd;
  if (header < 44 || !read_exact(slice.file, directory, cd, header, &failed)) {
    *plan = failed ? refused(container_status::read_error) : plain();
    return false;
  }
  const std::uint32_t version = be32(cd + 8);
  const std::uint32_t hash_offset = be32(cd + 16);
  const std::uint32_t code_slots = be32(cd + 28);
  std::uint64_t code_limit = be32(cd + 32);
  if (version >= CODEDIRECTORY_V_LIMIT64 && header >= 64 && be64(cd + 56) != 0)
    code_limit = be64(cd + 56);
  const std::uint32_t hash_size = cd[36], hash_type = cd[37], page_log2 = cd[39];
  digest_kind kind{};
  std::size_t expected_size = 0;
  if (!hash_of_type(hash_type, &kind, &expected_size) || hash_size != expected_size ||
      page_log2 == 0 || (std::size_t{1} << (page_log2 > 31 ? 31 : page_log2)) > MAX_CODE_PAGE) {
    // Well formed, but hashed in a way this code cannot redo: refused
    // rather than left stale.
    *plan = refused(container_status::unknown_signature);
    return false;
  }
  const std::int64_t page = std::int64_t{1} << page_log2;
  if (code_limit > static_cast<std::uint64_t>(slice.size) ||
      std::uint64_t{hash_offset} + std::uint64_t{code_slots} * hash_size > length) {
    *plan = plain();
    return false;
  }
  const std::int64_t limit = static_cast<std::int64_t>(code_limit);
  const std::int64_t first = slice.field / page, last = (slice.field + FIELD - 1) / page;
  for (std::int64_t p = first; p <= last; ++p) {
    const std::int64_t from = p * page;
    if (from >= limit) break;  // past the code limit: not hashed
    if (p >= static_cast<std::int64_t>(code_slots) || plan->count == MAX_EXTRA_WRITES) {
      *plan = plain();
      return false;
    }
    const std::int64_t to = from + page < limit ? from + page : limit;
    if (!overlaps(from, to - from, slice.field, FIELD)) continue;  // past the code limit
    const std::size_t n = static_cast<std::size_t>(to - from);
    if (!read_exact(slice.file, slice.start + from, scratch->page, n, &failed)) {
      *plan = failed ? refused(container_status::read_error) : plain();
      return false;
    }
    // The page as it reads after the stamp.
    for (std::int64_t i = 0; i < FIELD; ++i) {
      const std::int64_t at = slice.field + i - from;
      if (at >= 0 && at < static_cast<std::int64_t>(n))
        scratch->page[at] = new_field[i];
    }
    unsigned char digest[MAX_DIGEST_SIZE];
    compute_digest(kind, scratch->page, n, digest);
    extra_write& w = plan->writes[plan->count];
    w.offset = directory + hash_offset + p * static_cast<std::int64_t>(hash_size);
    w.size = hash_size;
    std::memcpy(w.bytes, digest, hash_size);
    if (!read_exact(slice.file, w.offset, w.old_bytes, hash_size, &failed)) {
      *plan = failed ? refused(container_status::read_error) : plain();
      return false;
    }
    ++plan->count;
  }
  return true;
}

}  // namespace

// The plan for a Mach-O file, thin or universal; false when |file| is no
// Mach-O.
bool plan_macho(const file_reader& file, std::int64_t field_offset,
                const unsigned char* new_field, container_scratch* scratch,
                container_plan* plan) {
  bool failed = false;
  std::int64_t start = 0, size = 0;
  if (!find_slice(file, field_offset, &start, &size, &failed)) {
    if (failed) *plan = refused(container_status::read_error);
    return failed;
  }
  unsigned char mh[28];
  if (size < 28 || !read_exact(file, start, mh, sizeof mh, &failed)) {
    if (failed) *plan = refused(container_status::read_error);
    return failed;
  }
  const std::uint32_t magic = le32(mh);
  if (magic != MH_MAGIC && magic != MH_MAGIC_64 && magic != MH_CIGAM && magic != MH_CIGAM_64)
    return false;
  *plan = plain();
  const bool big = magic == MH_CIGAM || magic == MH_CIGAM_64;
  const auto u32 = [big](const unsigned char* p) { return big ? be32(p) : le32(p); };
  const std::int64_t header = magic == MH_MAGIC || magic == MH_CIGAM ? 28 : 32;
  const std::uint32_t commands = u32(mh + 16);
  const std::int64_t commands_size = u32(mh + 20);
  if (commands_size > size - header) return true;
  // The code signature's place, from its load command.
  std::int64_t at = header;
  const std::int64_t end = header + commands_size;
  std::int64_t data_offset = -1, data_size = 0;
  for (std::uint32_t i = 0; i < commands && at + 8 <= end; ++i) {
    unsigned char lc[16];
    if (!read_exact(file, start + at, lc, 8, &failed)) break;
    const std::uint32_t cmd = u32(lc), cmd_size = u32(lc + 4);
    if (cmd_size < 8 || cmd_size > end - at) break;
    if (cmd == LC_CODE_SIGNATURE && cmd_size >= 16 &&
        read_exact(file, start + at, lc, 16, &failed)) {
      data_offset = u32(lc + 8);
      data_size = u32(lc + 12);
      break;
    }
    at += cmd_size;
  }
  if (failed) {
    *plan = refused(container_status::read_error);
    return true;
  }
  if (data_offset < 0) return true;  // unsigned: stays so
  if (data_offset > size || data_size > size - data_offset || data_size < 12) return true;
  const std::int64_t signature = start + data_offset;
  if (overlaps(field_offset, FIELD, signature, data_size)) return true;
  unsigned char blob[12];
  if (!read_exact(file, signature, blob, sizeof blob, &failed) || be32(blob) != SUPERBLOB_MAGIC) {
    if (failed) *plan = refused(container_status::read_error);
    return true;
  }
  const std::uint32_t length = be32(blob + 4);
  const std::uint32_t count = be32(blob + 8);
  if (length < 12 || length > data_size || count > (length - 12) / 8) return true;
  std::int64_t directories[MAX_CODEDIRECTORIES];
  std::uint32_t directory_lengths[MAX_CODEDIRECTORIES];
  std::size_t found = 0;
  bool signed_blob = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char index[8], inner[8];
    if (!read_exact(file, signature + 12 + 8 * std::int64_t{i}, index, 8, &failed)) break;
    const std::uint32_t type = be32(index), offset = be32(index + 4);
    if (offset > length || length - offset < 8) continue;
    if (!read_exact(file, signature + offset, inner, 8, &failed)) break;
    const std::uint32_t inner_magic = be32(inner), inner_length = be32(inner + 4);
    if (inner_length > length - offset) continue;
    if (type == SLOT_SIGNATURE && inner_magic == BLOBWRAPPER_MAGIC &&
        inner_length > BLOBWRAPPER_HEADER)
      signed_blob = true;
    const bool directory_slot =
        type == SLOT_CODEDIRECTORY || (type >= SLOT_ALTERNATE_FIRST && type <= SLOT_ALTERNATE_LAST);
    if (directory_slot && inner_magic == CODEDIRECTORY_MAGIC) {
      if (found == MAX_CODEDIRECTORIES) {
        *plan = refused(container_status::unknown_signature);
        return true;
      }
      directories[found] = signature + offset;
      directory_lengths[found] = inner_length;
      ++found;
    }
  }
  if (failed) {
    *plan = refused(container_status::read_error);
    return true;
  }
  // A CMS signature with content signs the code directories, and so the
  // page hashes: only the signer could sign the stamped file again.
  if (signed_blob) {
    *plan = refused(container_status::signed_file);
    return true;
  }
  const slice_view slice{file, start, size, field_offset - start};
  container_plan fixed{container_status::fixed, 0, {}};
  for (std::size_t i = 0; i < found; ++i) {
    if (!plan_code_directory(slice, directories[i], directory_lengths[i], new_field, scratch,
                             &fixed)) {
      *plan = fixed;
      return true;
    }
  }
  if (fixed.count > 0) *plan = fixed;
  return true;
}

}  // namespace stamptag
