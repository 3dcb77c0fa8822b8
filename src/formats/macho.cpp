// Mach-O programs, thin and universal: an ad hoc code signature's code
// directories hold a hash of each code page; a page that holds a change
// gets its hash computed anew in every directory. A CMS signature with
// content is refused, and so is a declared signature that cannot be
// updated exactly.

#include <cstring>

#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

// ---- Mach-O ------------------------------------------------------------

constexpr std::uint32_t FAT_MAGIC = 0xcafebabe;
constexpr std::uint32_t FAT_MAGIC_64 = 0xcafebabf;
constexpr std::int64_t FAT_TABLE_LIMIT = 16 * 1024;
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

// The slices of |file| that hold a change, at most two: their starts and
// sizes in |starts| and |sizes|, their number in |*found|. A thin file is
// one slice. False when |file| is no universal file and no thin one
// either (a Java class file shares the fat magic).
bool find_slices(const file_reader& file, const change_list& changes, std::int64_t starts[2],
                 std::int64_t sizes[2], std::size_t* found, bool* failed) {
  *found = 0;
  unsigned char head[8];
  if (!read_exact(file, 0, head, sizeof head, failed)) return false;
  const std::uint32_t magic = be32(head);
  if (magic != FAT_MAGIC && magic != FAT_MAGIC_64) {
    starts[0] = 0;
    sizes[0] = file.size;
    *found = 1;
    return true;
  }
  const std::uint32_t slices = be32(head + 4);
  const std::int64_t entry = magic == FAT_MAGIC ? 20 : 32;
  // The kernel loads a universal file only when its table of slices lies
  // in the file's first page (16 KiB on arm64): beyond that, no program.
  const std::int64_t table_end = file.size < FAT_TABLE_LIMIT ? file.size : FAT_TABLE_LIMIT;
  if (slices == 0 || static_cast<std::int64_t>(slices) > (table_end - 8) / entry) return false;
  for (std::uint32_t i = 0; i < slices; ++i) {
    unsigned char arch[32];
    if (!read_exact(file, 8 + i * entry, arch, static_cast<std::size_t>(entry), failed)) return false;
    const std::uint64_t offset = magic == FAT_MAGIC ? be32(arch + 8) : be64(arch + 8);
    const std::uint64_t length = magic == FAT_MAGIC ? be32(arch + 12) : be64(arch + 16);
    const std::uint64_t file_size = static_cast<std::uint64_t>(file.size);
    if (offset > file_size || length > file_size - offset) continue;  // outside the file
    const std::int64_t s = static_cast<std::int64_t>(offset), n = static_cast<std::int64_t>(length);
    if (any_change_in(changes, s, n)) {
      // Two slices over a change (overlapping slices) are as many as
      // matter: the file is refused when either is signed.
      starts[*found] = s;
      sizes[*found] = n;
      if (++*found == 2) return true;
    }
  }
  return *found > 0;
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
  const change_list& changes;
};

// The size of a code directory's header in |version|: where its hash
// slots may begin at the earliest.
std::uint32_t directory_header_size(std::uint32_t version) {
  if (version >= 0x20600) return 108;  // linkage
  if (version >= 0x20500) return 96;   // runtime, preEncryptOffset
  if (version >= 0x20400) return 88;   // execSeg
  if (version >= CODEDIRECTORY_V_LIMIT64) return 64;
  if (version >= 0x20200) return 52;   // teamOffset
  if (version >= 0x20100) return 48;   // scatterOffset
  return 44;
}

// Adds to |plan| the page-hash writes of the code directory at |directory|
// (an offset in the file) of |length| bytes. A directory that cannot be
// updated exactly (a hash type or page size this code does not know,
// fields out of range, a limit past the slice, a hash slot among the
// hashed bytes or in the directory's own header) refuses the file: the
// slice declares a signature, and its pages would go stale.
bool plan_code_directory(const slice_view& slice, std::int64_t directory, std::uint32_t length,
                         container_scratch* scratch, change_list& writes, container_status* status) {
  bool failed = false;
  const auto refuse = [status, &failed] {
    *status = failed ? container_status::read_error : container_status::unknown_signature;
    return false;
  };
  unsigned char cd[64] = {};
  const std::size_t header = length < sizeof cd ? length : sizeof cd;
  if (header < 44 || !read_exact(slice.file, directory, cd, header, &failed)) return refuse();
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
      page_log2 == 0 || (std::size_t{1} << (page_log2 > 31 ? 31 : page_log2)) > MAX_CODE_PAGE)
    return refuse();
  const std::int64_t page = std::int64_t{1} << page_log2;
  if (code_limit > static_cast<std::uint64_t>(slice.size) || length < directory_header_size(version) ||
      hash_offset < directory_header_size(version) ||
      std::uint64_t{hash_offset} + std::uint64_t{code_slots} * hash_size > length)
    return refuse();
  const std::int64_t limit = static_cast<std::int64_t>(code_limit);
  // The pages that hold a change, each once, in order.
  std::int64_t pages[2 * MAX_CHANGES];
  std::size_t page_count = 0;
  for (std::size_t i = 0; i < slice.changes.count; ++i) {
    const change& c = slice.changes.items[i];
    const std::int64_t from = c.offset - slice.start, to = from + static_cast<std::int64_t>(c.size);
    if (to <= 0 || from >= slice.size) continue;
    for (std::int64_t p = (from < 0 ? 0 : from) / page; p <= (to - 1) / page; ++p) {
      std::size_t k = 0;
      while (k < page_count && pages[k] < p) ++k;
      if (k < page_count && pages[k] == p) continue;
      for (std::size_t j = page_count; j > k; --j) pages[j] = pages[j - 1];
      pages[k] = p;
      ++page_count;
    }
  }
  for (std::size_t k = 0; k < page_count; ++k) {
    const std::int64_t p = pages[k];
    const std::int64_t from = p * page;
    if (from >= limit) break;  // past the code limit: not hashed
    if (p >= static_cast<std::int64_t>(code_slots)) return refuse();
    const std::int64_t to = from + page < limit ? from + page : limit;
    if (!any_change_in(slice.changes, slice.start + from, to - from)) continue;  // past the code limit
    const std::int64_t slot = directory + hash_offset + p * static_cast<std::int64_t>(hash_size);
    // A slot among the hashed bytes would change a page it hashes, and
    // one over a change would be written over by it.
    if (overlaps(slot, static_cast<std::int64_t>(hash_size), slice.start, limit) ||
        any_change_in(slice.changes, slot, static_cast<std::int64_t>(hash_size)))
      return refuse();
    const std::size_t n = static_cast<std::size_t>(to - from);
    // The page as it reads after the changes.
    if (!read_changed(slice.file, slice.changes, slice.start + from, scratch->page, n, &failed)) return refuse();
    unsigned char digest[MAX_DIGEST_SIZE], old_bytes[MAX_DIGEST_SIZE];
    compute_digest(kind, scratch->page, n, digest);
    if (!read_exact(slice.file, slot, old_bytes, hash_size, &failed)) return refuse();
    if (!add_change(writes, slot, old_bytes, digest, hash_size)) return refuse();
  }
  return true;
}


// The plan for the slice of |file| at |start| of |size| bytes, which
// holds the field; false when the slice is no Mach-O.
bool plan_slice(const file_reader& file, std::int64_t start, std::int64_t size, change_list& changes,
                container_scratch* scratch, container_status* plan) {
  bool failed = false;
  unsigned char mh[28];
  if (size < 28 || !read_exact(file, start, mh, sizeof mh, &failed)) {
    if (failed) *plan = container_status::read_error;
    return failed;
  }
  const std::uint32_t magic = le32(mh);
  if (magic != MH_MAGIC && magic != MH_MAGIC_64 && magic != MH_CIGAM && magic != MH_CIGAM_64)
    return false;
  *plan = container_status::plain;
  const bool big = magic == MH_CIGAM || magic == MH_CIGAM_64;
  const auto u32 = [big](const unsigned char* p) { return big ? be32(p) : le32(p); };
  const std::int64_t header = magic == MH_MAGIC || magic == MH_CIGAM ? 28 : 32;
  const std::uint32_t commands = u32(mh + 16);
  const std::int64_t commands_size = u32(mh + 20);
  // Commands that run past the slice: those inside it are still read, and
  // a code signature among them is refused below, not stamped plainly.
  const bool commands_cut = commands_size > size - header;
  // The code signature's place, from its load command.
  std::int64_t at = header;
  const std::int64_t end = commands_cut ? size : header + commands_size;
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
    *plan = container_status::read_error;
    return true;
  }
  if (data_offset < 0) return true;  // unsigned: stays so
  // From here the slice declares a signature: one that cannot be read
  // whole, or updated exactly, refuses the file rather than go stale.
  const auto refuse = [plan, &failed](container_status status) {
    *plan = failed ? container_status::read_error : status;
    return true;
  };
  if (commands_cut) return refuse(container_status::unknown_signature);
  if (data_offset > size || data_size > size - data_offset || data_size < 12)
    return refuse(container_status::unknown_signature);
  const std::int64_t signature = start + data_offset;
  unsigned char blob[12];
  if (!read_exact(file, signature, blob, sizeof blob, &failed) || be32(blob) != SUPERBLOB_MAGIC)
    return refuse(container_status::unknown_signature);
  const std::uint32_t length = be32(blob + 4);
  const std::uint32_t count = be32(blob + 8);
  if (length < 12 || length > data_size || count > (length - 12) / 8)
    return refuse(container_status::unknown_signature);
  std::int64_t directories[MAX_CODEDIRECTORIES];
  std::uint32_t directory_lengths[MAX_CODEDIRECTORIES];
  std::size_t found = 0;
  bool signed_blob = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char index[8], inner[8];
    if (!read_exact(file, signature + 12 + 8 * std::int64_t{i}, index, 8, &failed)) break;
    const std::uint32_t type = be32(index), offset = be32(index + 4);
    if (offset > length || length - offset < 8) return refuse(container_status::unknown_signature);
    if (!read_exact(file, signature + offset, inner, 8, &failed)) break;
    const std::uint32_t inner_magic = be32(inner), inner_length = be32(inner + 4);
    if (inner_length > length - offset) return refuse(container_status::unknown_signature);
    if (type == SLOT_SIGNATURE && inner_magic == BLOBWRAPPER_MAGIC &&
        inner_length > BLOBWRAPPER_HEADER)
      signed_blob = true;
    const bool directory_slot =
        type == SLOT_CODEDIRECTORY || (type >= SLOT_ALTERNATE_FIRST && type <= SLOT_ALTERNATE_LAST);
    if (directory_slot && inner_magic == CODEDIRECTORY_MAGIC) {
      if (found == MAX_CODEDIRECTORIES) return refuse(container_status::unknown_signature);
      directories[found] = signature + offset;
      directory_lengths[found] = inner_length;
      ++found;
    }
  }
  if (failed) return refuse(container_status::read_error);
  // A CMS signature with content signs the code directories, and so the
  // page hashes: only the signer could sign the stamped file again.
  if (signed_blob) return refuse(container_status::signed_file);
  // The field in the signature itself: in a code directory, or over the
  // blobs' index. Nothing hashes it, but the hashes written below could
  // land on it.
  if (any_change_in(changes, signature, data_size)) return refuse(container_status::unknown_signature);
  // The hashes are of the pages as the changes leave them: each
  // directory's writes are added after all are computed.
  change_list writes{};
  const slice_view slice{file, start, size, changes};
  for (std::size_t i = 0; i < found; ++i)
    if (!plan_code_directory(slice, directories[i], directory_lengths[i], scratch, writes, plan)) return true;
  for (std::size_t i = 0; i < writes.count; ++i) {
    const change& w = writes.items[i];
    if (!add_change(changes, w.offset, w.old_bytes, w.bytes, w.size)) return refuse(container_status::unknown_signature);
  }
  if (writes.count > 0) *plan = container_status::fixed;
  return true;
}

}  // namespace

bool plan_macho(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  bool failed = false;
  std::int64_t starts[2], sizes[2];
  std::size_t slices = 0;
  if (!find_slices(region, changes, starts, sizes, &slices, &failed))
    return failed && answer_with(answer, container_status::read_error, region.size);
  bool macho = false;
  container_status status = container_status::plain;
  for (std::size_t i = 0; i < slices; ++i) {
    container_status one = container_status::plain;
    const std::size_t before = changes.count;
    if (!plan_slice(region, starts[i], sizes[i], changes, context.scratch, &one)) continue;
    if (macho && (one != container_status::plain || status != container_status::plain)) {
      // Two slices over the change, one signed: the writes for one would
      // land in the other's hashed bytes.
      changes.count = before;
      return answer_with(answer,
                         one == container_status::read_error ? one : container_status::unknown_signature,
                         region.size);
    }
    if (!macho || one != container_status::plain) status = one;
    macho = true;
    if (status != container_status::plain && status != container_status::fixed) break;
  }
  return macho && answer_with(answer, status, region.size);
}

}  // namespace stamptag
