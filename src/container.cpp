#include "container.hpp"

#include <cstring>

namespace stamptag {

namespace {

constexpr std::int64_t FIELD = static_cast<std::int64_t>(STAMP_FIELD_SIZE);

// Reads exactly |size| bytes at |offset|, which must lie inside the file.
// False when they do not, or the read fails (|*failed| then set).
bool read_exact(const file_reader& file, std::int64_t offset, unsigned char* out,
                std::size_t size, bool* failed) {
  if (offset < 0 || offset > file.size || static_cast<std::uint64_t>(file.size - offset) < size)
    return false;
  std::size_t got = 0;
  if (!file.read(file.context, offset, out, size, &got)) {
    *failed = true;
    return false;
  }
  return got == size;
}

std::uint32_t le16(const unsigned char* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
std::uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }
std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}
std::uint64_t be64(const unsigned char* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

// True when [a, a + a_size) and [b, b + b_size) share a byte.
bool overlaps(std::int64_t a, std::int64_t a_size, std::int64_t b, std::int64_t b_size) {
  return a < b + b_size && b < a + a_size;
}

container_plan plain() { return container_plan{container_status::plain, 0, {}}; }
container_plan refused(container_status status) { return container_plan{status, 0, {}}; }

// ---- PE ----------------------------------------------------------------

constexpr std::uint32_t PE32_MAGIC = 0x10b;
constexpr std::uint32_t PE32_PLUS_MAGIC = 0x20b;
constexpr std::int64_t CHECKSUM_AT = 64;  // in the optional header, both kinds
constexpr std::size_t SECURITY_DIRECTORY = 4;

// The plan for a PE file; false when |file| is no PE.
bool plan_pe(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
             const unsigned char* new_field, container_plan* plan) {
  bool failed = false;
  unsigned char dos[64];
  if (!read_exact(file, 0, dos, sizeof dos, &failed) || dos[0] != 'M' || dos[1] != 'Z') {
    if (failed) *plan = refused(container_status::read_error);
    return failed;
  }
  const std::int64_t pe = le32(dos + 0x3c);
  unsigned char coff[24];
  if (!read_exact(file, pe, coff, sizeof coff, &failed) || std::memcmp(coff, "PE\0\0", 4) != 0) {
    if (failed) *plan = refused(container_status::read_error);
    return failed;
  }
  const std::size_t optional_size = le16(coff + 20);
  const std::int64_t optional = pe + 24;
  // Up to the end of the security directory: 96 + 5 * 8 bytes (PE32),
  // 112 + 5 * 8 (PE32+); as much of that as the header holds.
  unsigned char header[152] = {};
  const std::size_t wanted = optional_size < sizeof header ? optional_size : sizeof header;
  if (wanted < 2 || !read_exact(file, optional, header, wanted, &failed)) {
    if (failed) *plan = refused(container_status::read_error);
    return failed;
  }
  const std::uint32_t magic = le16(header);
  std::size_t count_at = 0, directories_at = 0;
  if (magic == PE32_MAGIC) {
    count_at = 92;
    directories_at = 96;
  } else if (magic == PE32_PLUS_MAGIC) {
    count_at = 108;
    directories_at = 112;
  } else {
    return false;
  }
  if (wanted < count_at + 4) return false;  // no CheckSum, no directories: not a PE image
  *plan = plain();
  const std::uint32_t directories = le32(header + count_at);
  const std::size_t security_at = directories_at + 8 * SECURITY_DIRECTORY;
  if (directories > SECURITY_DIRECTORY && wanted >= security_at + 8 &&
      le32(header + security_at + 4) != 0) {
    // Authenticode: the signature covers the field, and only the signer's
    // key could sign the stamped file again.
    *plan = refused(container_status::signed_file);
    return true;
  }
  const std::uint32_t stored = le32(header + CHECKSUM_AT);
  if (stored == 0) return true;  // no CheckSum kept: none to keep right
  const std::int64_t checksum_at = optional + CHECKSUM_AT;
  // The sum skips the CheckSum's aligned 32-bit word: a field over it
  // would leave no sum to update.
  if (overlaps(field_offset, FIELD, checksum_at & ~std::int64_t{3}, 4)) return true;
  const std::uint32_t updated =
      updated_pe_checksum(stored, file.size, field_offset, old_field, new_field, STAMP_FIELD_SIZE);
  if (updated == stored) return true;
  extra_write& w = plan->writes[0];
  w.offset = checksum_at;
  w.size = 4;
  for (std::size_t i = 0; i < 4; ++i) {
    w.bytes[i] = static_cast<unsigned char>(updated >> (8 * i) & 0xff);
    w.old_bytes[i] = header[CHECKSUM_AT + i];
  }
  plan->status = container_status::fixed;
  plan->count = 1;
  return true;
}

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

}  // namespace

std::uint32_t updated_pe_checksum(std::uint32_t stored, std::int64_t file_size,
                                  std::int64_t offset, const unsigned char* old_bytes,
                                  const unsigned char* new_bytes, std::size_t size) {
  // The stored value is the folded sum (1 to 0xFFFF: a file with any
  // non-zero byte never sums to 0) plus the file's size.
  if (file_size < 0 || file_size > 0xffffffffLL - 0xffff || stored <= file_size ||
      stored - file_size > 0xffff)
    return stored;
  const std::uint64_t sum = stored - static_cast<std::uint64_t>(file_size);
  // RFC 1624, eqn. 3, without the complement (PE keeps the sum itself):
  // add the ones'-complement of each old word part and the new one. Each
  // byte is the low or high half of its word by its offset's parity.
  std::uint64_t acc = sum;
  for (std::size_t k = 0; k < size; ++k) {
    const unsigned shift = ((static_cast<std::uint64_t>(offset) + k) & 1) != 0 ? 8 : 0;
    acc += (0xffffu ^ (std::uint32_t{old_bytes[k]} << shift)) + (std::uint32_t{new_bytes[k]} << shift);
  }
  // Folded from a sum of at least 1, it stays in 1 to 0xFFFF: the zero a
  // full sum gives is 0xFFFF too.
  while ((acc >> 16) != 0) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint32_t>(acc + static_cast<std::uint64_t>(file_size));
}

container_plan plan_container_writes(const file_reader& file, std::int64_t field_offset,
                                     const unsigned char* old_field,
                                     const unsigned char* new_field,
                                     container_scratch* scratch) {
  container_plan plan = plain();
  if (field_offset < 0 || field_offset > file.size - FIELD) return plan;
  if (plan_pe(file, field_offset, old_field, new_field, &plan)) return plan;
  plan = plain();
  if (plan_macho(file, field_offset, new_field, scratch, &plan)) return plan;
  return plain();
}

}  // namespace stamptag
