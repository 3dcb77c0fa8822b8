// PE programs and DLLs: a non-zero CheckSum, the ones'-complement sum of
// the file's 16-bit words plus its size, is updated for every change in
// the file (RFC 1624), what an appended cabinet or archive changes among
// them. A file with an Authenticode signature is refused.

#include <cstring>

#include "format.hpp"
#include "read.hpp"

namespace stamptag {

using namespace container_read;

namespace {

// ---- PE ----------------------------------------------------------------

constexpr std::uint32_t PE32_MAGIC = 0x10b;
constexpr std::uint32_t PE32_PLUS_MAGIC = 0x20b;
constexpr std::int64_t CHECKSUM_AT = 64;  // in the optional header, both kinds
constexpr std::size_t SECURITY_DIRECTORY = 4;
constexpr std::uint32_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2;

}  // namespace

namespace {

// A PE's headers, as far as the CheckSum and the signature need them.
struct pe_headers {
  std::int64_t checksum_at;  // -1: no CheckSum word
  std::uint32_t checksum;
  bool contradicts;          // a CheckSum word a verifier reads in a header that says it has none
  bool authenticode;         // a PKCS#7 signature in the security directory
  std::int64_t sections_end; // past the last section's bytes: where an overlay starts
};

// The headers of |file|; false when it is no PE.
bool read_headers(const file_reader& file, pe_headers* pe, bool* failed) {
  unsigned char dos[64];
  if (!read_exact(file, 0, dos, sizeof dos, failed) || dos[0] != 'M' || dos[1] != 'Z') return false;
  const std::int64_t at = le32(dos + 0x3c);
  unsigned char coff[24];
  if (!read_exact(file, at, coff, sizeof coff, failed) || std::memcmp(coff, "PE\0\0", 4) != 0) return false;
  const std::size_t optional_size = le16(coff + 20), sections = le16(coff + 6);
  const std::int64_t optional = at + 24;
  *pe = pe_headers{-1, 0, false, false, 0};
  // Up to the end of the security directory: 96 + 5 * 8 bytes (PE32),
  // 112 + 5 * 8 (PE32+); as much of that as the header holds.
  unsigned char header[152] = {};
  const std::size_t wanted = optional_size < sizeof header ? optional_size : sizeof header;
  unsigned char word[4];
  const bool word_read = read_exact(file, optional + CHECKSUM_AT, word, 4, failed);
  if (*failed) return true;
  if (!read_exact(file, optional, header, wanted, failed)) return *failed;
  const std::uint32_t magic = wanted >= 2 ? le16(header) : 0;
  std::size_t count_at = 0, directories_at = 0;
  if (magic == PE32_MAGIC) {
    count_at = 92;
    directories_at = 96;
  } else if (magic == PE32_PLUS_MAGIC) {
    count_at = 108;
    directories_at = 112;
  }
  if (count_at == 0 || wanted < static_cast<std::size_t>(CHECKSUM_AT) + 4) {
    // No CheckSum by the header's own account (no optional header, a ROM
    // image's): a verifier such as pefile still reads the word where it
    // would be, and a non-zero one there makes the header contradict
    // itself.
    pe->contradicts = word_read && le32(word) != 0;
    return pe->contradicts;
  }
  const std::uint32_t directories = wanted >= count_at + 4 ? le32(header + count_at) : 0;
  const std::size_t security_at = directories_at + 8 * SECURITY_DIRECTORY;
  if (directories > SECURITY_DIRECTORY && wanted >= security_at + 8 && le32(header + security_at + 4) != 0) {
    // A signature by what the directory points at, as osslsigncode reads
    // it: a WIN_CERTIFICATE of PKCS#7 signed data inside the file.
    const std::int64_t cert_at = le32(header + security_at);
    const std::int64_t size = le32(header + security_at + 4);
    unsigned char certificate[8];
    pe->authenticode = size >= 8 && cert_at <= file.size - size &&
                       read_exact(file, cert_at, certificate, sizeof certificate, failed) &&
                       le32(certificate) >= 8 && le16(certificate + 6) == WIN_CERT_TYPE_PKCS_SIGNED_DATA;
    if (*failed) return true;
  }
  pe->checksum = le32(header + CHECKSUM_AT);
  pe->checksum_at = optional + CHECKSUM_AT;
  // The sections' bytes end where an overlay (a cabinet, an archive) may
  // begin.
  const std::int64_t table = optional + static_cast<std::int64_t>(optional_size);
  for (std::size_t i = 0; i < sections && i < 96; ++i) {
    unsigned char section[40];
    if (!read_exact(file, table + 40 * static_cast<std::int64_t>(i), section, sizeof section, failed)) break;
    const std::int64_t end = std::int64_t{le32(section + 20)} + le32(section + 16);
    if (le32(section + 16) != 0 && end > pe->sections_end) pe->sections_end = end;
  }
  // A COFF symbol table (a program not stripped: MinGW's), and the string
  // table after it, which starts with its own size.
  const std::int64_t symbols = le32(coff + 12), count = le32(coff + 16);
  if (symbols != 0 && count != 0) {
    const std::int64_t strings = symbols + 18 * count;
    unsigned char size[4];
    if (read_exact(file, strings, size, sizeof size, failed) && strings + le32(size) > pe->sections_end)
      pe->sections_end = strings + le32(size);
  }
  return true;
}

}  // namespace

bool has_pe_checksum(const file_reader& region) {
  bool failed = false;
  pe_headers pe{};
  return read_headers(region, &pe, &failed) && !failed && pe.checksum_at >= 0 && pe.checksum != 0;
}

bool plan_pe(const file_reader& region, change_list& changes, plan_context& context, format_answer* answer) {
  bool failed = false;
  pe_headers pe{};
  if (!read_headers(region, &pe, &failed)) return false;
  if (failed) return answer_with(answer, container_status::read_error, region.size);
  // Authenticode: the signature covers the field, and only the signer's
  // key could sign the stamped file again.
  if (pe.authenticode) return answer_with(answer, container_status::signed_file, region.size);
  if (pe.contradicts) return answer_with(answer, container_status::unsupported, region.size);
  // What follows the sections: a cabinet or an archive appended, found
  // where it starts; else an archive ending the file after a
  // self-extractor's code, its offsets counted from the file's start.
  container_status status = container_status::plain;
  const std::size_t before = changes.count;
  if (pe.sections_end > 0 && pe.sections_end < region.size) {
    const piece overlay{pe.sections_end, region.size - pe.sections_end};
    status = plan_payload(region, &overlay, 1, changes, context);
  }
  if (status == container_status::plain && changes.count == before) {
    const piece whole{0, region.size};
    status = plan_payload(region, &whole, 1, changes, context, look_for::appended);
  }
  if (status != container_status::plain && status != container_status::fixed)
    return answer_with(answer, status, region.size);
  if (pe.checksum == 0) return answer_with(answer, status, region.size);  // no CheckSum kept: none to keep right
  // Verifiers sum 32-bit words and skip the CheckSum's: one that is not
  // aligned lies across two, and no value would sum right; a change over
  // that word leaves no sum to update. Past 0xFFFF0000 bytes, the file's
  // size plus its sum no longer fits the CheckSum's 32 bits.
  if (pe.checksum_at % 4 != 0 || any_change_in(changes, pe.checksum_at & ~std::int64_t{3}, 4) ||
      region.size > 0xffffffffLL - 0xffff)
    return answer_with(answer, container_status::unsupported, region.size);
  std::uint32_t updated = pe.checksum;
  for (std::size_t i = 0; i < changes.count; ++i) {
    const change& c = changes.items[i];
    updated = updated_pe_checksum(updated, region.size, c.offset, c.old_bytes, c.bytes, c.size);
  }
  if (updated == pe.checksum) return answer_with(answer, status, region.size);
  unsigned char old_bytes[4], new_bytes[4];
  put_le32(old_bytes, pe.checksum);
  put_le32(new_bytes, updated);
  if (!add_change(changes, pe.checksum_at, old_bytes, new_bytes, 4))
    return answer_with(answer, container_status::unsupported, region.size);
  return answer_with(answer, container_status::fixed, region.size);
}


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

}  // namespace stamptag
