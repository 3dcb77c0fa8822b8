#include <cstring>

#include "container_formats.hpp"
#include "container_read.hpp"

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

// The plan for a PE file; false when |file| is no PE.
bool plan_pe(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
             const unsigned char* new_field, container_plan* plan) {
  bool failed = false;
  unsigned char dos[64];
  if (!read_exact(file, 0, dos, sizeof dos, &failed) || dos[0] != 'M' || dos[1] != 'Z') return not_known(failed, plan);
  const std::int64_t pe = le32(dos + 0x3c);
  unsigned char coff[24];
  if (!read_exact(file, pe, coff, sizeof coff, &failed) || std::memcmp(coff, "PE\0\0", 4) != 0)
    return not_known(failed, plan);
  const std::size_t optional_size = le16(coff + 20);
  const std::int64_t optional = pe + 24;
  // Up to the end of the security directory: 96 + 5 * 8 bytes (PE32),
  // 112 + 5 * 8 (PE32+); as much of that as the header holds.
  unsigned char header[152] = {};
  const std::size_t wanted = optional_size < sizeof header ? optional_size : sizeof header;
  if (wanted < 2 || !read_exact(file, optional, header, wanted, &failed)) return not_known(failed, plan);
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
  if (wanted < static_cast<std::size_t>(CHECKSUM_AT) + 4) return false;  // no CheckSum: not a PE image
  *plan = plain();
  // A short optional header may hold the CheckSum and no directories.
  const std::uint32_t directories = wanted >= count_at + 4 ? le32(header + count_at) : 0;
  const std::size_t security_at = directories_at + 8 * SECURITY_DIRECTORY;
  if (directories > SECURITY_DIRECTORY && wanted >= security_at + 8 &&
      le32(header + security_at + 4) != 0) {
    // A signature by what the directory points at, as osslsigncode reads
    // it: a WIN_CERTIFICATE of PKCS#7 signed data inside the file.
    const std::int64_t at = le32(header + security_at);
    const std::int64_t size = le32(header + security_at + 4);
    unsigned char certificate[8];
    if (size >= 8 && at <= file.size - size && read_exact(file, at, certificate, sizeof certificate, &failed) &&
        le32(certificate) >= 8 && le16(certificate + 6) == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      // Authenticode: the signature covers the field, and only the
      // signer's key could sign the stamped file again.
      *plan = refused(container_status::signed_file);
      return true;
    }
    if (failed) {
      *plan = refused(container_status::read_error);
      return true;
    }
  }
  const std::uint32_t stored = le32(header + CHECKSUM_AT);
  if (stored == 0) return true;  // no CheckSum kept: none to keep right
  const std::int64_t checksum_at = optional + CHECKSUM_AT;
  // Verifiers sum 32-bit words and skip the CheckSum's: one that is not
  // aligned lies across two, and no value would sum right.
  if (checksum_at % 4 != 0) {
    *plan = refused(container_status::unsupported);
    return true;
  }
  // The sum skips the CheckSum's aligned 32-bit word: a field over it
  // would leave no sum to update.
  if (overlaps(field_offset, FIELD, checksum_at & ~std::int64_t{3}, 4)) return true;
  // Past 0xFFFF0000 bytes, the file's size plus its sum no longer fits the
  // CheckSum's 32 bits: no value is right.
  if (file.size > 0xffffffffLL - 0xffff) {
    *plan = refused(container_status::unsupported);
    return true;
  }
  const std::uint32_t updated =
      updated_pe_checksum(stored, file.size, field_offset, old_field, new_field, STAMP_FIELD_SIZE);
  if (updated == stored) return true;
  put_le32(add_write32(plan, checksum_at, header + CHECKSUM_AT).bytes, updated);
  plan->status = container_status::fixed;
  return true;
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
