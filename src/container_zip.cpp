// ZIP archives, and what builds make of them (JAR, APK, AAR, wheels): a
// field in the data of a STORED entry changes that entry's CRC-32, which
// its local header, its data descriptor and its central directory entry
// each hold. A signed archive (JAR signature files, an APK Signing Block)
// is refused: its signatures cover the entries. A field in a compressed
// entry's data would corrupt it, and is refused too.

#include <cstring>
#include <initializer_list>

#include "container_formats.hpp"
#include "container_read.hpp"
#include "crc32.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_OF_CENTRAL = 0x06054b50;
constexpr std::uint32_t ZIP64_END = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR = 0x07064b50;
constexpr std::uint32_t DATA_DESCRIPTOR = 0x08074b50;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t MAX_COMMENT = 0xffff;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::uint32_t STORED = 0;
constexpr std::uint32_t HAS_DESCRIPTOR = 1u << 3;
// More entries than this are not walked: the archive is refused.
constexpr std::uint64_t MAX_ENTRIES = 1u << 20;
constexpr char APK_SIGNING_BLOCK[] = "APK Sig Block 42";

struct zip_end {
  std::int64_t central;  // the central directory's offset in the file
  std::uint64_t size;    // its size
  std::uint64_t entries;
  std::int64_t base;     // where the archive starts (a stub before it)
};

// Finds the end of central directory record in the file's last 64 KiB and
// what it says; false when there is none (not a ZIP file).
bool find_end(const file_reader& file, zip_end* end, bool* failed) {
  unsigned char tail[END_SIZE + MAX_COMMENT];
  const std::int64_t span = file.size < static_cast<std::int64_t>(sizeof tail) ? file.size
                                                                                : static_cast<std::int64_t>(sizeof tail);
  if (span < static_cast<std::int64_t>(END_SIZE)) return false;
  const std::int64_t from = file.size - span;
  if (!read_exact(file, from, tail, static_cast<std::size_t>(span), failed)) return false;
  // The last record whose comment reaches exactly to the end of the file,
  // found forward with memchr: every stamp of a file that is no ZIP looks,
  // and a byte-by-byte walk back over 64 KiB cost more than the rest of
  // the plan.
  const std::size_t candidates = static_cast<std::size_t>(span) - END_SIZE + 1;
  std::int64_t last = -1;
  for (const unsigned char* p = tail; p < tail + candidates; ++p) {
    p = static_cast<const unsigned char*>(std::memchr(p, 'P', static_cast<std::size_t>(tail + candidates - p)));
    if (p == nullptr) break;
    const std::int64_t at = p - tail;
    if (le32(p) == END_OF_CENTRAL && at + static_cast<std::int64_t>(END_SIZE) + le16(p + 20) == span) last = at;
  }
  if (last >= 0) {
    const std::int64_t at = last;
    const unsigned char* e = tail + at;
    end->entries = le16(e + 10);
    end->size = le32(e + 12);
    std::uint64_t offset = le32(e + 16);
    const std::int64_t record = from + at;
    const bool saturated = end->entries == 0xffff || end->size == 0xffffffff || offset == 0xffffffff;
    // ZIP64: a locator just before this record names the ZIP64 end. It is
    // read wherever it is there, as unzip and Python's zipfile read it, and
    // not only where this record's fields are saturated: a writer may add
    // the ZIP64 records while every value still fits.
    unsigned char locator[20], end64[56];
    if (record >= 20 && read_exact(file, record - 20, locator, sizeof locator, failed) &&
        le32(locator) == ZIP64_LOCATOR) {
      const std::uint64_t end64_at = le64(locator + 8);
      // Where the locator says; or, with bytes before the archive (a stub
      // put in front by cat), just before the locator, the difference the
      // stub's length, as unzip takes it.
      std::int64_t base = 0;
      bool found64 = end64_at <= static_cast<std::uint64_t>(file.size) &&
                     read_exact(file, static_cast<std::int64_t>(end64_at), end64, sizeof end64, failed) &&
                     le32(end64) == ZIP64_END;
      if (!found64 && !*failed) {
        const std::int64_t before = record - 20 - static_cast<std::int64_t>(sizeof end64);
        found64 = before >= 0 && end64_at <= static_cast<std::uint64_t>(before) &&
                  read_exact(file, before, end64, sizeof end64, failed) && le32(end64) == ZIP64_END;
        if (found64) base = before - static_cast<std::int64_t>(end64_at);
      }
      if (*failed) return false;
      if (found64) {
        end->entries = le64(end64 + 32);
        end->size = le64(end64 + 40);
        offset = le64(end64 + 48);
        if (offset > static_cast<std::uint64_t>(file.size - base)) return false;
        end->base = base;
        end->central = base + static_cast<std::int64_t>(offset);
        return true;
      }
    }
    if (*failed || saturated) return false;
    // Where the central directory lies, from the end; the difference from
    // what the record says is a stub before the archive (a self-extractor).
    if (end->size > static_cast<std::uint64_t>(record) || offset > static_cast<std::uint64_t>(record)) return false;
    end->central = record - static_cast<std::int64_t>(end->size);
    end->base = end->central - static_cast<std::int64_t>(offset);
    return end->base >= 0;
  }
  return false;
}

// A signature file of a signed JAR: META-INF/*.SF, .RSA, .DSA or .EC.
bool signature_file(const unsigned char* name, std::size_t size) {
  constexpr char DIR[] = "META-INF/";
  constexpr std::size_t DIR_SIZE = sizeof DIR - 1;
  if (size <= DIR_SIZE || std::memcmp(name, DIR, DIR_SIZE) != 0) return false;
  for (std::size_t i = DIR_SIZE; i < size; ++i)
    if (name[i] == '/') return false;
  for (const char* ext : {".SF", ".RSA", ".DSA", ".EC"}) {
    const std::size_t n = std::strlen(ext);
    if (size > DIR_SIZE + n && std::memcmp(name + size - n, ext, n) == 0) return true;
  }
  return false;
}

// Widens the sizes and the local header's offset from a ZIP64 extra field
// where the central entry holds 0xFFFFFFFF for them.
bool zip64_fields(const unsigned char* extra, std::size_t size, std::uint64_t* compressed,
                  std::uint64_t* uncompressed, std::uint64_t* local) {
  for (std::size_t at = 0; at + 4 <= size;) {
    const std::uint32_t id = le16(extra + at), length = le16(extra + at + 2);
    if (at + 4 + length > size) return false;
    if (id == 0x0001) {
      std::size_t p = at + 4;
      for (std::uint64_t* field : {uncompressed, compressed, local}) {
        if (*field != 0xffffffff) continue;
        if (p + 8 > at + 4 + length) return false;
        *field = le64(extra + p);
        p += 8;
      }
      return true;
    }
    at += 4 + length;
  }
  return *compressed != 0xffffffff && *uncompressed != 0xffffffff && *local != 0xffffffff;
}

// One write of a CRC-32 at |offset|, from |old| to |updated|.
void add_crc_write(container_plan* plan, std::int64_t offset, std::uint32_t old, std::uint32_t updated) {
  unsigned char old_bytes[4];
  put_le32(old_bytes, old);
  put_le32(add_write32(plan, offset, old_bytes).bytes, updated);
}

}  // namespace

namespace {

bool plan_zip_at(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
                 const unsigned char* new_field, container_plan* plan, int nested);

// holds_archive, |nested| levels down: an archive inside an archive is
// looked into once, no deeper.
bool holds_archive_at(const file_reader& file, std::int64_t at, std::int64_t size, std::int64_t field_offset,
                      const unsigned char* old_field, const unsigned char* new_field, int nested) {
  sub_file storage{};
  const file_reader payload = sub_reader(file, at, size, &storage);
  container_plan inner = plain();
  return plan_zip_at(payload, field_offset - at, old_field, new_field, &inner, nested) &&
         inner.status != container_status::plain;
}

}  // namespace

bool holds_archive(const file_reader& file, std::int64_t at, std::int64_t size, std::int64_t field_offset,
                   const unsigned char* old_field, const unsigned char* new_field) {
  return holds_archive_at(file, at, size, field_offset, old_field, new_field, 0);
}

bool plan_zip(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
              const unsigned char* new_field, container_plan* plan) {
  return plan_zip_at(file, field_offset, old_field, new_field, plan, 0);
}

namespace {

bool plan_zip_at(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
                 const unsigned char* new_field, container_plan* plan, int nested) {
  bool failed = false;
  zip_end end{};
  if (!find_end(file, &end, &failed)) return not_known(failed, plan);
  // From here the file declares itself a ZIP archive: what cannot be read
  // as one is refused, not stamped plainly.
  *plan = refused(container_status::unsupported);
  if (end.entries > MAX_ENTRIES) return true;
  // An APK Signing Block ends just before the central directory.
  unsigned char magic[16];
  if (end.central >= 16 && read_exact(file, end.central - 16, magic, sizeof magic, &failed) &&
      std::memcmp(magic, APK_SIGNING_BLOCK, sizeof magic) == 0) {
    *plan = refused(container_status::signed_file);
    return true;
  }
  if (failed) {
    *plan = refused(container_status::read_error);
    return true;
  }
  bool found = false, is_signed = false;
  std::int64_t entry_at = end.central;
  container_plan fixed{container_status::fixed, 0, {}};
  for (std::uint64_t n = 0; n < end.entries; ++n) {
    unsigned char c[CENTRAL_SIZE];
    if (!read_exact(file, entry_at, c, sizeof c, &failed) || le32(c) != CENTRAL_HEADER) {
      if (failed) *plan = refused(container_status::read_error);
      return true;
    }
    const std::uint32_t flags = le16(c + 8), method = le16(c + 10), crc = le32(c + 16);
    std::uint64_t compressed = le32(c + 20), uncompressed = le32(c + 24), local = le32(c + 42);
    const std::size_t name_size = le16(c + 28), extra_size = le16(c + 30), comment_size = le16(c + 32);
    static unsigned char names[0xffff + 0xffff];  // a name and an extra field, at most
    if (!read_exact(file, entry_at + static_cast<std::int64_t>(CENTRAL_SIZE), names, name_size + extra_size,
                    &failed) ||
        !zip64_fields(names + name_size, extra_size, &compressed, &uncompressed, &local)) {
      if (failed) *plan = refused(container_status::read_error);
      return true;
    }
    if (signature_file(names, name_size)) is_signed = true;
    const std::int64_t central_crc_at = entry_at + 16;
    entry_at += static_cast<std::int64_t>(CENTRAL_SIZE + name_size + extra_size + comment_size);
    // Where the entry's data lies: after its local header.
    const std::int64_t local_at = end.base + static_cast<std::int64_t>(local);
    if (found || local > static_cast<std::uint64_t>(file.size) || local_at < 0) continue;
    unsigned char l[LOCAL_SIZE];
    if (!read_exact(file, local_at, l, sizeof l, &failed) || le32(l) != LOCAL_HEADER) {
      if (failed) *plan = refused(container_status::read_error);
      return true;
    }
    const std::int64_t data = local_at + static_cast<std::int64_t>(LOCAL_SIZE + le16(l + 26) + le16(l + 28));
    if (compressed > static_cast<std::uint64_t>(file.size) || data > file.size - static_cast<std::int64_t>(compressed))
      return true;
    if (!overlaps(field_offset, FIELD, data, static_cast<std::int64_t>(compressed))) continue;
    // The field's every byte inside a stored entry's data, whose CRC is
    // the one the central directory has.
    found = true;
    if (method != STORED || compressed != uncompressed || field_offset < data ||
        field_offset + FIELD > data + static_cast<std::int64_t>(compressed))
      return true;
    // An archive stored in an archive (a JAR in a WAR): its CRC covers the
    // field too, and this one's CRC its CRC.
    if (nested == 0 && holds_archive_at(file, data, static_cast<std::int64_t>(compressed), field_offset, old_field,
                                        new_field, 1)) {
      *plan = refused(container_status::unsupported);
      return true;
    }
    const std::uint64_t after =
        static_cast<std::uint64_t>(data + static_cast<std::int64_t>(compressed) - field_offset - FIELD);
    const std::uint32_t updated = updated_crc32(crc, old_field, new_field, STAMP_FIELD_SIZE, after);
    add_crc_write(&fixed, central_crc_at, crc, updated);
    // The local header's copy, unless a descriptor after the data holds it.
    const std::uint32_t local_crc = le32(l + 14);
    if (local_crc == crc) {
      add_crc_write(&fixed, local_at + 14, crc, updated);
    } else if (local_crc != 0 || (le16(l + 6) & HAS_DESCRIPTOR) == 0) {
      return true;  // the two headers disagree: no CRC to trust
    }
    if ((flags & HAS_DESCRIPTOR) != 0) {
      unsigned char d[8];
      const std::int64_t after_data = data + static_cast<std::int64_t>(compressed);
      if (!read_exact(file, after_data, d, sizeof d, &failed)) {
        if (failed) *plan = refused(container_status::read_error);
        return true;
      }
      const std::int64_t descriptor_crc_at = le32(d) == DATA_DESCRIPTOR && le32(d + 4) == crc ? after_data + 4
                                             : le32(d) == crc                                  ? after_data
                                                                                               : -1;
      if (descriptor_crc_at < 0) return true;
      add_crc_write(&fixed, descriptor_crc_at, crc, updated);
    }
  }
  if (is_signed) {
    *plan = refused(container_status::signed_file);
  } else if (!found) {
    *plan = plain();  // in a header, a name or a comment: no CRC covers it
  } else {
    *plan = fixed;
  }
  return true;
}

}  // namespace

}  // namespace stamptag
