// ZIP archives, and what builds make of them (JAR, APK, AAR, wheels): a
// change in the data of a STORED entry (the formats inside it planned
// first: a PNG, a PE, an archive) changes that entry's CRC-32, which its
// local header, its data descriptor and its central directory entry each
// hold. A signed archive (JAR signature files, an APK Signing Block) is
// refused: its signatures cover the entries; so is a wheel whose RECORD
// holds the changed entry's hash. A change in a compressed entry's data
// would corrupt it, one in an entry's name leaves its two copies
// disagreeing, and an entry listed twice, or a piece of a split archive,
// cannot be kept whole: all are refused.

#include <cstring>
#include <initializer_list>

#include "../crc32.hpp"
#include "format.hpp"
#include "read.hpp"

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
  bool split;            // one piece of an archive split across files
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
    // This disk's number, and the central directory's first: not 0 in
    // the last piece of a split archive (zip -s).
    end->split = le16(e + 4) != 0 || le16(e + 6) != 0;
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
        end->split = end->split || le32(end64 + 16) != 0 || le32(end64 + 20) != 0;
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

// Whether |size| bytes at |a| equal |b|, ASCII letters in either case.
bool same_letters(const unsigned char* a, const char* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto fold = [](unsigned c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    if (fold(a[i]) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A signature file of a signed JAR: META-INF/*.SF, .RSA, .DSA or .EC,
// named in either case, as Java matches them.
bool signature_file(const unsigned char* name, std::size_t size) {
  constexpr char DIR[] = "META-INF/";
  constexpr std::size_t DIR_SIZE = sizeof DIR - 1;
  if (size <= DIR_SIZE || !same_letters(name, DIR, DIR_SIZE)) return false;
  for (std::size_t i = DIR_SIZE; i < size; ++i)
    if (name[i] == '/') return false;
  for (const char* ext : {".SF", ".RSA", ".DSA", ".EC"}) {
    const std::size_t n = std::strlen(ext);
    if (size > DIR_SIZE + n && same_letters(name + size - n, ext, n)) return true;
  }
  return false;
}

// A wheel's RECORD (*.dist-info/RECORD), which holds every other file's
// SHA-256.
bool wheel_record(const unsigned char* name, std::size_t size) {
  constexpr char RECORD[] = ".dist-info/RECORD";
  constexpr std::size_t RECORD_SIZE = sizeof RECORD - 1;
  return size > RECORD_SIZE && std::memcmp(name + size - RECORD_SIZE, RECORD, RECORD_SIZE) == 0;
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

// One change of a CRC-32 at |offset|, from |old| to |updated|.
bool add_crc(change_list& changes, std::int64_t offset, std::uint32_t old, std::uint32_t updated) {
  unsigned char old_bytes[4], new_bytes[4];
  put_le32(old_bytes, old);
  put_le32(new_bytes, updated);
  return add_change(changes, offset, old_bytes, new_bytes, 4);
}

// An entry whose bytes hold a change, as the central directory gives it.
struct changed_entry {
  std::int64_t central_at, local_at, data;
  std::uint64_t compressed, uncompressed;
  std::uint32_t flags, method, crc;
  unsigned char local[LOCAL_SIZE];
};

constexpr unsigned char SPAN_MARK[8] = {'P', 'K', 7, 8, 'P', 'K', 3, 4};

}  // namespace

bool plan_zip(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  bool failed = false;
  zip_end end{};
  const auto done = [answer, &region](container_status s) { return answer_with(answer, s, region.size); };
  if (!find_end(region, &end, &failed)) {
    if (failed) return done(container_status::read_error);
    // The first piece of a split archive (zip -s: .z01) starts with the
    // spanning mark and holds no end record.
    unsigned char mark[sizeof SPAN_MARK];
    if (read_exact(region, 0, mark, sizeof mark, &failed) && std::memcmp(mark, SPAN_MARK, sizeof mark) == 0)
      return done(container_status::unsupported);
    return failed && done(container_status::read_error);
  }
  // From here the region declares itself a ZIP archive: what cannot be
  // read as one is refused, not stamped plainly.
  if (end.entries > MAX_ENTRIES || end.split) return done(container_status::unsupported);
  // An APK Signing Block ends just before the central directory.
  unsigned char magic[16];
  if (end.central >= 16 && read_exact(region, end.central - 16, magic, sizeof magic, &failed) &&
      std::memcmp(magic, APK_SIGNING_BLOCK, sizeof magic) == 0)
    return done(container_status::signed_file);
  if (failed) return done(container_status::read_error);
  bool is_signed = false, has_record = false, record_changed = false;
  changed_entry changed[MAX_CHANGES];
  std::size_t changed_count = 0;
  const auto walk = [&]() -> container_status {
    std::int64_t entry_at = end.central;
    for (std::uint64_t n = 0; n < end.entries; ++n) {
      unsigned char c[CENTRAL_SIZE];
      if (!read_exact(region, entry_at, c, sizeof c, &failed) || le32(c) != CENTRAL_HEADER)
        return failed ? container_status::read_error : container_status::unsupported;
      changed_entry e{entry_at, 0, 0, le32(c + 20), le32(c + 24), le16(c + 8), le16(c + 10), le32(c + 16), {}};
      std::uint64_t local = le32(c + 42);
      const std::size_t name_size = le16(c + 28), extra_size = le16(c + 30), comment_size = le16(c + 32);
      static unsigned char names[0xffff + 0xffff];  // a name and an extra field, at most
      if (!read_exact(region, entry_at + static_cast<std::int64_t>(CENTRAL_SIZE), names, name_size + extra_size,
                      &failed) ||
          !zip64_fields(names + name_size, extra_size, &e.compressed, &e.uncompressed, &local))
        return failed ? container_status::read_error : container_status::unsupported;
      // A change in the central header or its copy of the name.
      if (any_change_in(changes, entry_at, static_cast<std::int64_t>(CENTRAL_SIZE + name_size)))
        return container_status::unsupported;
      if (signature_file(names, name_size)) is_signed = true;
      const bool record = wheel_record(names, name_size);
      has_record = has_record || record;
      entry_at += static_cast<std::int64_t>(CENTRAL_SIZE + name_size + extra_size + comment_size);
      e.local_at = end.base + static_cast<std::int64_t>(local);
      if (local > static_cast<std::uint64_t>(region.size) || e.local_at < 0) continue;
      if (!read_exact(region, e.local_at, e.local, sizeof e.local, &failed) || le32(e.local) != LOCAL_HEADER)
        return failed ? container_status::read_error : container_status::unsupported;
      const std::int64_t header_end =
          e.local_at + static_cast<std::int64_t>(LOCAL_SIZE + le16(e.local + 26) + le16(e.local + 28));
      e.data = header_end;
      if (e.compressed > static_cast<std::uint64_t>(region.size) ||
          e.data > region.size - static_cast<std::int64_t>(e.compressed))
        return container_status::unsupported;
      // A change in the local header: its name, or its fields.
      if (any_change_in(changes, e.local_at, header_end - e.local_at)) return container_status::unsupported;
      if (!any_change_in(changes, e.data, static_cast<std::int64_t>(e.compressed))) continue;
      if (changed_count == MAX_CHANGES) return container_status::unsupported;
      record_changed = record_changed || record;
      changed[changed_count++] = e;
    }
    return container_status::plain;
  };
  container_status status = walk();
  if (status != container_status::plain) return done(status);
  if (changed_count == 0) return done(is_signed ? container_status::signed_file : container_status::plain);
  if (is_signed) return done(container_status::signed_file);
  // A wheel's RECORD holds the SHA-256 of the changed entry.
  if (has_record && (!record_changed || changed_count > 1)) return done(container_status::unsupported);
  // One entry listed twice in the central directory is two changed
  // entries over one local header: the second one's CRC writes land on the
  // first one's, and add_change refuses them.
  for (std::size_t k = 0; k < changed_count; ++k) {
    const changed_entry& e = changed[k];
    const std::int64_t data_end = e.data + static_cast<std::int64_t>(e.compressed);
    // Every change inside a stored entry's data, whose CRC is the one the
    // central directory has.
    if (e.method != STORED || e.compressed != e.uncompressed) return done(container_status::unsupported);
    const piece data{e.data, static_cast<std::int64_t>(e.compressed)};
    const container_status inner = plan_payload(region, &data, 1, changes, context);
    if (inner != container_status::plain && inner != container_status::fixed) return done(inner);
    std::uint32_t updated = e.crc;
    if (!crc32_over_changes(changes, e.data, data_end, &updated)) return done(container_status::unsupported);
    if (!add_crc(changes, e.central_at + 16, e.crc, updated)) return done(container_status::unsupported);
    // The local header's copy, unless a descriptor after the data holds it.
    const std::uint32_t local_crc = le32(e.local + 14);
    if (local_crc == e.crc) {
      if (!add_crc(changes, e.local_at + 14, e.crc, updated)) return done(container_status::unsupported);
    } else if (local_crc != 0 || (le16(e.local + 6) & HAS_DESCRIPTOR) == 0) {
      return done(container_status::unsupported);  // the two headers disagree: no CRC to trust
    }
    if ((e.flags & HAS_DESCRIPTOR) != 0) {
      unsigned char d[8];
      if (!read_exact(region, data_end, d, sizeof d, &failed))
        return done(failed ? container_status::read_error : container_status::unsupported);
      const std::int64_t descriptor_crc_at = le32(d) == DATA_DESCRIPTOR && le32(d + 4) == e.crc ? data_end + 4
                                             : le32(d) == e.crc                                  ? data_end
                                                                                                 : -1;
      if (descriptor_crc_at < 0 || !add_crc(changes, descriptor_crc_at, e.crc, updated))
        return done(container_status::unsupported);
    }
  }
  return done(container_status::fixed);
}

}  // namespace stamptag
