#include "container.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crc32.hpp"
#include "digest.hpp"
#include "test_util.hpp"

namespace stamptag {
namespace {

using bytes = std::string;

const bytes STAMP = "COMPILED ON 07/04/91 - 14:05";

// Deterministic filler, so that sums and hashes see varied bytes.
bytes noise(std::size_t size, std::uint32_t seed) {
  bytes out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

void put_le(bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xff);
}
void put_be(bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * (n - 1 - i)) & 0xff);
}
std::uint32_t get_le32(const bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
const unsigned char* u(const bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// A file in memory, read as the write-back reads one; every read must lie
// inside it.
struct memory_file {
  const bytes* data;
  std::size_t reads = 0;
};

bool read_memory(void* context, std::int64_t offset, unsigned char* out, std::size_t size,
                 std::size_t* got) {
  auto* f = static_cast<memory_file*>(context);
  ++f->reads;
  const auto total = static_cast<std::int64_t>(f->data->size());
  EXPECT_TRUE(offset >= 0 && offset <= total) << "read at " << offset << " of " << total;
  if (offset < 0 || offset > total) return false;
  const std::size_t n = std::min(size, static_cast<std::size_t>(total - offset));
  std::memcpy(out, f->data->data() + offset, n);
  *got = n;
  return true;
}

container_scratch scratch;

container_plan plan_for(const bytes& file, std::size_t field_at, const bytes& stamp = STAMP) {
  memory_file f{&file};
  const file_reader reader{read_memory, &f, static_cast<std::int64_t>(file.size())};
  return plan_container_writes(reader, static_cast<std::int64_t>(field_at),
                               u(file) + field_at, u(stamp), &scratch);
}

// |file| after the stamp and the plan's writes, which must each lie in the
// file, clear of the field, and replace the bytes they say they replace.
bytes applied(const bytes& file, std::size_t field_at, const container_plan& plan,
              const bytes& stamp = STAMP) {
  bytes out = file;
  out.replace(field_at, STAMP_FIELD_SIZE, stamp);
  for (std::size_t i = 0; i < plan.count; ++i) {
    const change& w = plan.writes[i];
    EXPECT_GE(w.offset, 0);
    EXPECT_LE(static_cast<std::size_t>(w.offset) + w.size, file.size());
    EXPECT_TRUE(static_cast<std::size_t>(w.offset) + w.size <= field_at ||
                static_cast<std::size_t>(w.offset) >= field_at + STAMP_FIELD_SIZE);
    EXPECT_EQ(0, std::memcmp(w.old_bytes, file.data() + w.offset, w.size));
    out.replace(static_cast<std::size_t>(w.offset), w.size, reinterpret_cast<const char*>(w.bytes), w.size);
  }
  return out;
}

// ---- PE ----------------------------------------------------------------

constexpr std::size_t PE_AT = 0x80;  // e_lfanew, as linkers write it
constexpr std::size_t OPTIONAL_AT = PE_AT + 24;
constexpr std::size_t CHECKSUM_AT = OPTIONAL_AT + 64;

// The PE CheckSum as Microsoft's imagehlp (and pefile) computes it, the
// slow way: 16-bit little-endian words, an odd last byte as a word of its
// own, the CheckSum's aligned 32-bit word left out, carries folded back
// in, then the file's length added. The reference the update must match.
std::uint32_t naive_pe_checksum(const bytes& file) {
  std::uint64_t sum = 0;
  const std::size_t skip = CHECKSUM_AT & ~std::size_t{3};
  for (std::size_t i = 0; i < file.size(); i += 2) {
    if (i >= skip && i < skip + 4) continue;
    std::uint32_t word = static_cast<unsigned char>(file[i]);
    if (i + 1 < file.size()) word |= std::uint32_t{static_cast<unsigned char>(file[i + 1])} << 8;
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + file.size());
}

struct pe_options {
  bool plus = true;          // PE32+, else PE32
  std::size_t size = 8192;   // the file's length
  std::size_t field_at = 3000;
  std::uint32_t seed = 1;
  bool sign = false;         // a non-empty security directory
  bool zero_checksum = false;
  std::uint32_t directories = 16;  // NumberOfRvaAndSizes
};

bytes make_pe(const pe_options& o) {
  bytes f = noise(o.size, o.seed);
  std::memset(f.data(), 0, 0x200);
  f[0] = 'M';
  f[1] = 'Z';
  put_le(f, 0x3c, PE_AT, 4);
  std::memcpy(&f[PE_AT], "PE\0\0", 4);
  put_le(f, PE_AT + 4, o.plus ? 0x8664 : 0x14c, 2);
  put_le(f, PE_AT + 20, o.plus ? 240 : 224, 2);
  put_le(f, OPTIONAL_AT, o.plus ? 0x20b : 0x10b, 2);
  const std::size_t dirs = OPTIONAL_AT + (o.plus ? 112 : 96);
  put_le(f, OPTIONAL_AT + (o.plus ? 108 : 92), o.directories, 4);
  if (o.sign) {
    put_le(f, dirs + 32, o.size - 64, 4);
    put_le(f, dirs + 36, 64, 4);
    // WIN_CERTIFICATE: its length, revision 2.0, PKCS#7 signed data
    put_le(f, o.size - 64, 64, 4);
    put_le(f, o.size - 60, 0x200, 2);
    put_le(f, o.size - 58, 2, 2);
  }
  f.replace(o.field_at, STAMP_FIELD_SIZE, testing::PLACEHOLDER);
  if (!o.zero_checksum) put_le(f, CHECKSUM_AT, naive_pe_checksum(f), 4);
  return f;
}

// Sets the word at |at| (even, away from headers and field) so that the
// file's folded sum is 0xFFFF, the ones'-complement zero.
void force_sum_to_ffff(bytes& f, std::size_t at) {
  put_le(f, CHECKSUM_AT, 0, 4);
  const std::uint32_t folded = naive_pe_checksum(f) - static_cast<std::uint32_t>(f.size());
  const std::uint32_t word = get_le32(f, at) & 0xffff;
  // The sum is congruent to the sum of the words mod 0xFFFF.
  const std::uint32_t wanted = (word + 0xffff - folded % 0xffff) % 0xffff;
  put_le(f, at, wanted, 2);
  ASSERT_EQ(naive_pe_checksum(f) - f.size(), 0xffffu);
}

TEST(PeChecksumTest, UpdateMatchesAFullRecomputation) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    for (const bool plus : {true, false}) {
      for (const std::size_t size : {std::size_t{8192}, std::size_t{8191}, std::size_t{4097}}) {
        // even and odd offsets, and the field ending at the file's end
        for (const std::size_t field_at : {std::size_t{3000}, std::size_t{3001}, size - STAMP_FIELD_SIZE}) {
          SCOPED_TRACE(::testing::Message() << "seed " << seed << (plus ? " PE32+" : " PE32") << " size "
                                          << size << " field at " << field_at);
          const bytes file = make_pe({plus, size, field_at, seed});
          ASSERT_EQ(get_le32(file, CHECKSUM_AT), naive_pe_checksum(file));
          const bytes stamp = noise(STAMP_FIELD_SIZE, seed * 7 + static_cast<std::uint32_t>(field_at));
          const container_plan plan = plan_for(file, field_at, stamp);
          ASSERT_EQ(plan.status, container_status::fixed);
          ASSERT_EQ(plan.count, 1u);
          EXPECT_EQ(plan.writes[0].offset, static_cast<std::int64_t>(CHECKSUM_AT));
          const bytes after = applied(file, field_at, plan, stamp);
          EXPECT_EQ(get_le32(after, CHECKSUM_AT), naive_pe_checksum(after));
        }
      }
    }
  }
}

// The update against a full recomputation for every sum the file can
// have before the stamp: where the file's sum is small, the 28 bytes'
// terms carry out of 16 bits more than once, and only folding until no
// carry is left gives the right sum.
TEST(PeChecksumTest, EveryCarryFoldedAway) {
  constexpr std::size_t SIZE = 64, AT = 9;  // the field at an odd offset
  for (const bytes& stamp : {STAMP, bytes("COMPILED ON 00/00/00 - 00:00"), bytes(STAMP_FIELD_SIZE, '\xff')}) {
    SCOPED_TRACE(stamp);
    std::size_t mismatches = 0;
    for (std::uint32_t balance = 0; balance <= 0xffff; ++balance) {
      bytes file(SIZE, '\0');
      file.replace(AT, STAMP_FIELD_SIZE, testing::PLACEHOLDER);
      put_le(file, SIZE - 2, balance, 2);
      auto full = [](const bytes& f) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < f.size(); i += 2) sum += get_le32(f + bytes(4, '\0'), i) & 0xffff;
        while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<std::uint32_t>(sum + f.size());
      };
      bytes after = file;
      after.replace(AT, STAMP_FIELD_SIZE, stamp);
      const std::uint32_t updated =
          updated_pe_checksum(full(file), SIZE, AT, u(file) + AT, u(stamp), STAMP_FIELD_SIZE);
      if (updated != full(after) && ++mismatches <= 3) {
        ADD_FAILURE() << "balance word " << balance << ": " << updated << ", not " << full(after);
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(PeChecksumTest, SumsOfFfffBeforeOrAfterTheStamp) {
  for (const std::size_t field_at : {std::size_t{3000}, std::size_t{3001}}) {
    SCOPED_TRACE(field_at);
    // after: the stamped file sums to 0xFFFF
    bytes after_case = make_pe({true, 8192, field_at, 5, false, true});
    bytes stamped = after_case;
    stamped.replace(field_at, STAMP_FIELD_SIZE, STAMP);
    force_sum_to_ffff(stamped, 6000);
    put_le(after_case, 6000, get_le32(stamped, 6000) & 0xffff, 2);
    put_le(after_case, CHECKSUM_AT, naive_pe_checksum(after_case), 4);
    // before: the unstamped file does
    bytes before_case = make_pe({true, 8192, field_at, 6, false, true});
    force_sum_to_ffff(before_case, 6000);
    put_le(before_case, CHECKSUM_AT, naive_pe_checksum(before_case), 4);
    for (const bytes* file : {&after_case, &before_case}) {
      const container_plan plan = plan_for(*file, field_at);
      ASSERT_EQ(plan.status, container_status::fixed);
      const bytes after = applied(*file, field_at, plan);
      EXPECT_EQ(get_le32(after, CHECKSUM_AT), naive_pe_checksum(after));
    }
  }
}

TEST(PeChecksumTest, ZeroStaysZeroAndSignedFilesAreRefused) {
  EXPECT_EQ(plan_for(make_pe({true, 8192, 3000, 1, false, true}), 3000).status, container_status::plain);
  for (const bool plus : {true, false}) {
    EXPECT_EQ(plan_for(make_pe({plus, 8192, 3000, 1, true}), 3000).status,
              container_status::signed_file);
    // Signed with no CheckSum kept: the signature still covers the field.
    EXPECT_EQ(plan_for(make_pe({plus, 8192, 3000, 1, true, true}), 3000).status,
              container_status::signed_file);
    // Four data directories or fewer: the bytes where a fifth, the
    // security directory, would be are not one.
    for (const std::uint32_t directories : {0u, 4u}) {
      SCOPED_TRACE(directories);
      pe_options o{plus, 8192, 3000, 1, true};
      o.directories = directories;
      const bytes file = make_pe(o);
      const container_plan plan = plan_for(file, 3000);
      ASSERT_EQ(plan.status, container_status::fixed);
      EXPECT_EQ(get_le32(applied(file, 3000, plan), CHECKSUM_AT), naive_pe_checksum(applied(file, 3000, plan)));
    }
  }
  // A security directory that holds no signature, as osslsigncode reads
  // it: pointing past the end, or at a certificate of another type. The
  // CheckSum is kept right as for any PE.
  for (const int kind : {0, 1}) {
    SCOPED_TRACE(kind == 0 ? "past the end" : "not PKCS#7");
    bytes file = make_pe({true, 8192, 3000, 1, true, true});
    const std::size_t dirs = OPTIONAL_AT + 112;
    if (kind == 0) put_le(file, dirs + 32, 8192 - 16, 4);
    if (kind == 1) put_le(file, 8192 - 58, 1, 2);  // X.509 alone
    put_le(file, CHECKSUM_AT, naive_pe_checksum(file), 4);
    const container_plan plan = plan_for(file, 3000);
    ASSERT_EQ(plan.status, container_status::fixed);
    EXPECT_EQ(get_le32(applied(file, 3000, plan), CHECKSUM_AT), naive_pe_checksum(applied(file, 3000, plan)));
  }
  // An optional header too short for the directories that still holds the
  // CheckSum: kept right.
  {
    bytes file = make_pe({true, 8192, 3000, 2});
    put_le(file, PE_AT + 20, 68, 2);
    put_le(file, CHECKSUM_AT, naive_pe_checksum(file), 4);
    const container_plan plan = plan_for(file, 3000);
    ASSERT_EQ(plan.status, container_status::fixed);
    EXPECT_EQ(get_le32(applied(file, 3000, plan), CHECKSUM_AT), naive_pe_checksum(applied(file, 3000, plan)));
  }
  // A CheckSum that is not 4-byte aligned (the PE header at an odd
  // offset): no value sums right, so the file is refused.
  {
    bytes file = make_pe({true, 8192, 3000, 3});
    bytes moved = file.substr(0, 0x3c) + bytes(4, '\0') + file.substr(0x40, PE_AT - 0x40) + bytes(2, '\0') +
                  file.substr(PE_AT, 0x200 - PE_AT - 2) + file.substr(0x200);
    put_le(moved, 0x3c, PE_AT + 2, 4);
    EXPECT_EQ(plan_for(moved, 3000).status, container_status::unsupported);
  }
  // Larger than 0xFFFF0000 bytes: the size and the sum no longer fit the
  // CheckSum, so the file is refused (its bytes past the sample read as
  // zeros, as a sparse file's do).
  {
    bytes head = make_pe({true, 8192, 3000, 4});
    const std::uint32_t sum = naive_pe_checksum(head) - 8192;  // zeros add nothing
    struct zeros_after {
      const bytes* head;
    } big{&head};
    const auto read_big = [](void* context, std::int64_t offset, unsigned char* out, std::size_t size,
                             std::size_t* got) {
      const bytes& h = *static_cast<zeros_after*>(context)->head;
      for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t at = offset + static_cast<std::int64_t>(i);
        out[i] = at < static_cast<std::int64_t>(h.size()) ? static_cast<unsigned char>(h[static_cast<std::size_t>(at)]) : 0;
      }
      *got = size;
      return true;
    };
    for (const std::int64_t size : {std::int64_t{0xffff0000}, std::int64_t{0xffff0001}, std::int64_t{0x140000000}}) {
      SCOPED_TRACE(size);
      put_le(head, CHECKSUM_AT, static_cast<std::uint32_t>(sum + static_cast<std::uint64_t>(size)), 4);
      const file_reader reader{read_big, &big, size};
      const container_plan plan = plan_container_writes(reader, 3000, u(head) + 3000, u(STAMP), &scratch);
      EXPECT_EQ(plan.status, size > 0xffff0000 ? container_status::unsupported : container_status::fixed);
    }
  }
  // Not a PE at all: MZ alone, or a PE signature with an unknown magic.
  bytes mz(4096, '.');
  mz[0] = 'M';
  mz[1] = 'Z';
  EXPECT_EQ(plan_for(testing::with_placeholder(mz, 100), 100).status, container_status::plain);
}

// ---- Mach-O ------------------------------------------------------------

struct directory_options {
  std::uint32_t hash_type = 2;  // 1 SHA-1, 2 SHA-256, 3 SHA-256/20, 4 SHA-384
  unsigned page_log2 = 12;
  std::uint32_t slot = 0;       // 0, or an alternate's 0x1000 and up
  bool limit64 = false;         // codeLimit 0xFFFFFFFF, the limit in codeLimit64
};

struct macho_options {
  std::size_t code_limit = 3 * 4096 + 300;  // the last page is short
  std::size_t field_at = 2000;
  std::vector<directory_options> directories = std::vector<directory_options>(1);
  bool cms = false;        // a CMS blob with content
  bool empty_cms = false;  // an empty CMS blob (8 bytes)
  bool sign = true;        // an LC_CODE_SIGNATURE at all
  std::uint32_t seed = 3;
};

std::size_t hash_size_of(std::uint32_t type) { return type == 2 ? 32 : type == 4 ? 48 : 20; }
digest_kind kind_of(std::uint32_t type) {
  return type == 1 ? digest_kind::sha1 : type == 4 ? digest_kind::sha384 : digest_kind::sha256;
}

constexpr std::size_t CD_HEADER = 88;  // version 0x20400
constexpr std::size_t IDENT = 8;       // "sample" and padding

// A thin 64-bit little-endian Mach-O whose code signature (a SuperBlob at
// the code limit) holds one code directory per entry of |directories|.
bytes make_macho(const macho_options& o) {
  bytes f = noise(o.code_limit, o.seed);
  std::memset(f.data(), 0, 64);
  put_le(f, 0, 0xfeedfacf, 4);
  put_le(f, 4, 0x0100000c, 4);  // arm64
  put_le(f, 12, 2, 4);          // an executable
  put_le(f, 16, o.sign ? 1 : 0, 4);
  put_le(f, 20, o.sign ? 16 : 0, 4);
  f.replace(o.field_at, STAMP_FIELD_SIZE, testing::PLACEHOLDER);
  if (!o.sign) return f;
  // The blobs first, with their hashes zero: the load command that says
  // where they lie is on the first page, which they hash.
  std::vector<bytes> blobs;
  std::vector<std::uint32_t> types;
  for (const directory_options& d : o.directories) {
    const std::size_t page = std::size_t{1} << d.page_log2;
    const std::size_t slots = (o.code_limit + page - 1) / page;
    const std::size_t hs = hash_size_of(d.hash_type);
    bytes cd(CD_HEADER + IDENT + slots * hs, '\0');
    put_be(cd, 0, 0xfade0c02, 4);
    put_be(cd, 4, cd.size(), 4);
    put_be(cd, 8, 0x20400, 4);
    put_be(cd, 12, 0x2, 4);  // CS_ADHOC
    put_be(cd, 16, CD_HEADER + IDENT, 4);
    put_be(cd, 20, CD_HEADER, 4);
    put_be(cd, 28, slots, 4);
    put_be(cd, 32, d.limit64 ? 0xffffffff : o.code_limit, 4);
    if (d.limit64) put_be(cd, 56, o.code_limit, 8);
    cd[36] = static_cast<char>(hs);
    cd[37] = static_cast<char>(d.hash_type);
    cd[39] = static_cast<char>(d.page_log2);
    std::memcpy(&cd[CD_HEADER], "sample", 6);
    blobs.push_back(cd);
    types.push_back(d.slot);
  }
  if (o.cms || o.empty_cms) {
    bytes cms(o.cms ? 64 : 8, '\x30');
    put_be(cms, 0, 0xfade0b01, 4);
    put_be(cms, 4, cms.size(), 4);
    blobs.push_back(cms);
    types.push_back(0x10000);
  }
  std::size_t total = 12 + 8 * blobs.size();
  for (const bytes& b : blobs) total += b.size();
  put_le(f, 32, 0x1d, 4);
  put_le(f, 36, 16, 4);
  put_le(f, 40, o.code_limit, 4);
  put_le(f, 44, total, 4);
  for (std::size_t i = 0; i < o.directories.size(); ++i) {
    const directory_options& d = o.directories[i];
    const std::size_t page = std::size_t{1} << d.page_log2;
    const std::size_t hs = hash_size_of(d.hash_type);
    for (std::size_t p = 0; p * page < o.code_limit; ++p) {
      unsigned char digest[MAX_DIGEST_SIZE];
      compute_digest(kind_of(d.hash_type), u(f) + p * page, std::min(page, o.code_limit - p * page),
                     digest);
      blobs[i].replace(CD_HEADER + IDENT + p * hs, hs, reinterpret_cast<const char*>(digest), hs);
    }
  }
  bytes super(12 + 8 * blobs.size(), '\0');
  put_be(super, 0, 0xfade0cc0, 4);
  put_be(super, 4, total, 4);
  put_be(super, 8, blobs.size(), 4);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    put_be(super, 12 + 8 * i, types[i], 4);
    put_be(super, 16 + 8 * i, super.size(), 4);
    super += blobs[i];
  }
  return f + super;
}

// True when every code directory's every page hash in the slice at
// |start| matches the pages: the check a loader makes.
bool signature_valid(const bytes& file, std::size_t start = 0) {
  const std::size_t sig = start + get_le32(file, start + 40);
  auto be = [&file](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)]);
    return v;
  };
  const std::uint32_t count = be(sig + 8);
  int directories = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t cd = sig + be(sig + 16 + 8 * i);
    if (be(cd) != 0xfade0c02) continue;
    ++directories;
    const std::size_t hash_offset = be(cd + 16), slots = be(cd + 28);
    const std::uint64_t limit64 = std::uint64_t{be(cd + 56)} << 32 | be(cd + 60);
    const std::size_t limit = limit64 != 0 ? static_cast<std::size_t>(limit64) : be(cd + 32);
    const std::size_t hs = static_cast<unsigned char>(file[cd + 36]);
    const std::uint32_t type = static_cast<unsigned char>(file[cd + 37]);
    const std::size_t page = std::size_t{1} << static_cast<unsigned char>(file[cd + 39]);
    for (std::size_t p = 0; p < slots; ++p) {
      unsigned char digest[MAX_DIGEST_SIZE];
      compute_digest(kind_of(type), u(file) + start + p * page, std::min(page, limit - p * page), digest);
      if (std::memcmp(digest, file.data() + cd + hash_offset + p * hs, hs) != 0) return false;
    }
  }
  return directories > 0;
}

TEST(MachoSignatureTest, PageHashesFollowTheStamp) {
  const struct {
    const char* what;
    macho_options o;
    std::size_t writes;
  } cases[] = {
      {"first page", {}, 1},
      {"across a page boundary", {3 * 4096 + 300, 4096 - 14}, 2},
      {"in the last, short page", {3 * 4096 + 300, 3 * 4096 + 100}, 1},
      {"ending at the code limit", {3 * 4096 + 300, 3 * 4096 + 300 - 28}, 1},
      {"SHA-1", {3 * 4096 + 300, 4096 - 14, {{1}}}, 2},
      {"truncated SHA-256", {3 * 4096 + 300, 5000, {{3}}}, 1},
      {"SHA-384 in 16 KiB pages", {5 * 4096, 16384 - 3, {{4, 14}}}, 2},
      {"with an alternate directory", {3 * 4096 + 300, 4096 - 14, {{1}, {2, 12, 0x1000}}}, 4},
      {"an alternate in the last slot", {3 * 4096 + 300, 4096 - 14, {{1}, {2, 12, 0x1004}}}, 4},
      {"the limit in codeLimit64", {3 * 4096 + 300, 4096 - 14, {{2, 12, 0, true}}}, 2},
      {"with an empty CMS blob", {3 * 4096 + 300, 2000, {{}}, false, true}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bytes file = make_macho(c.o);
    ASSERT_TRUE(signature_valid(file));
    const container_plan plan = plan_for(file, c.o.field_at);
    ASSERT_EQ(plan.status, container_status::fixed);
    EXPECT_EQ(plan.count, c.writes);
    bytes stamped_only = file;
    stamped_only.replace(c.o.field_at, STAMP_FIELD_SIZE, STAMP);
    EXPECT_FALSE(signature_valid(stamped_only)) << "the stamp alone must break it, or this proves nothing";
    EXPECT_TRUE(signature_valid(applied(file, c.o.field_at, plan)));
  }
}

TEST(MachoSignatureTest, UnsignedPlainAndSignedOrUnknownRefused) {
  macho_options unsigned_slice;
  unsigned_slice.sign = false;
  EXPECT_EQ(plan_for(make_macho(unsigned_slice), 2000).status, container_status::plain);
  macho_options cms;
  cms.cms = true;
  EXPECT_EQ(plan_for(make_macho(cms), 2000).status, container_status::signed_file);
  macho_options unknown;
  unknown.directories = {{9}};
  EXPECT_EQ(plan_for(make_macho(unknown), 2000).status, container_status::unknown_signature);
  // The field past the code limit (in the signature itself, here as
  // padding): no page of it is hashed.
  bytes past = make_macho({});
  past += bytes(64, '.') + testing::PLACEHOLDER;
  EXPECT_EQ(plan_for(past, past.size() - STAMP_FIELD_SIZE).status, container_status::plain);
}

std::uint32_t get_be32(const bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The offset of the code directory in blob |i| of make_macho's superblob.
std::size_t directory_at(const bytes& file, std::size_t i = 0) {
  const std::size_t sig = get_le32(file, 40);
  return sig + get_be32(file, sig + 16 + 8 * i);
}

// A signature declared that cannot be updated exactly refuses the file,
// which stays as it was; stamped plainly, each of these would leave a page
// hash stale or write one over the directory itself.
TEST(MachoSignatureTest, SignaturesThatCannotBeUpdatedAreRefused) {
  const auto with = [](macho_options o, const auto& change) {
    bytes f = make_macho(o);
    change(f);
    return f;
  };
  macho_options tiny_pages;  // 4-byte pages: eight writes per directory
  tiny_pages.directories.assign(6, directory_options{2, 2});
  tiny_pages.field_at = 2008;
  macho_options in_cms;
  in_cms.cms = true;
  in_cms.field_at = 100;  // the placeholder below is the last
  const struct {
    const char* what;
    bytes file;
    std::size_t field_at;
    container_status status;
  } cases[] = {
      {"more hash writes than a plan holds", make_macho(tiny_pages), 2008,
       container_status::unknown_signature},
      {"codeLimit past the slice",
       with({}, [](bytes& f) { put_be(f, directory_at(f) + 32, f.size() + 1, 4); }), 2000,
       container_status::unknown_signature},
      {"hash slots past the directory's length",
       with({}, [](bytes& f) { put_be(f, directory_at(f) + 28, 0x10000000, 4); }), 2000,
       container_status::unknown_signature},
      {"hash slots among the hashed bytes",
       with({}, [](bytes& f) { put_be(f, directory_at(f) + 32, f.size(), 4); }), 2000,
       container_status::unknown_signature},
      {"a hash offset inside the directory's header",
       with({}, [](bytes& f) { put_be(f, directory_at(f) + 16, 20, 4); }), 2000,
       container_status::unknown_signature},
      {"a superblob longer than the signature's data",
       with({}, [](bytes& f) { put_be(f, get_le32(f, 40) + 4, 0x7fffffff, 4); }), 2000,
       container_status::unknown_signature},
      {"a signature past the end of the file",
       with({}, [](bytes& f) { put_le(f, 40, f.size() + 4096, 4); }), 2000,
       container_status::unknown_signature},
      {"no superblob where the signature lies",
       with({}, [](bytes& f) { put_be(f, get_le32(f, 40), 0x12345678, 4); }), 2000,
       container_status::unknown_signature},
      {"the field in the code directory's identifier",
       with({}, [](bytes& f) { f.replace(directory_at(f) + CD_HEADER - 10, STAMP_FIELD_SIZE, testing::PLACEHOLDER); }),
       0, container_status::unknown_signature},
      {"the field in a CMS signature",
       with(in_cms, [](bytes& f) {
         const std::size_t sig = get_le32(f, 40);
         f.replace(sig + get_be32(f, sig + 16 + 8) + 8, STAMP_FIELD_SIZE, testing::PLACEHOLDER);
       }),
       0, container_status::signed_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t at = c.field_at;
    if (at == 0) at = c.file.rfind(testing::PLACEHOLDER);
    ASSERT_NE(at, bytes::npos);
    EXPECT_EQ(plan_for(c.file, at).status, c.status);
  }
}

// A universal file of more slices than the old reader's 64, the signed one
// last; and one whose two slices overlap over the field, which is refused.
TEST(MachoSignatureTest, ManySlicesAndOverlappingSlices) {
  const bytes thin = make_macho({3 * 4096 + 300, 4096 - 14});
  const std::size_t slices = 70, at = 4096;
  bytes fat(at + thin.size(), '\0');
  put_be(fat, 0, 0xcafebabe, 4);
  put_be(fat, 4, slices, 4);
  for (std::size_t i = 0; i < slices; ++i) {
    put_be(fat, 8 + 20 * i, 0x0100000c, 4);
    // The first 69 are empty slices at the file's start; the last is ours.
    put_be(fat, 8 + 20 * i + 8, i + 1 == slices ? at : 0, 4);
    put_be(fat, 8 + 20 * i + 12, i + 1 == slices ? thin.size() : 0, 4);
  }
  fat.replace(at, thin.size(), thin);
  const container_plan plan = plan_for(fat, at + 4096 - 14);
  ASSERT_EQ(plan.status, container_status::fixed);
  EXPECT_TRUE(signature_valid(applied(fat, at + 4096 - 14, plan), at));
  // Slice 0 made to cover the whole file: the field lies in two slices.
  bytes overlapping = fat;
  put_be(overlapping, 8 + 8, 0, 4);
  put_be(overlapping, 8 + 12, fat.size(), 4);
  put_be(overlapping, 0, 0xcafebabe, 4);
  bytes again = overlapping;
  // Its start holds the fat header, no Mach-O: still one Mach-O slice.
  EXPECT_EQ(plan_for(again, at + 4096 - 14).status, container_status::fixed);
  // Two slices at the same place, both the signed program.
  put_be(overlapping, 8 + 8, at, 4);
  put_be(overlapping, 8 + 12, thin.size(), 4);
  EXPECT_EQ(plan_for(overlapping, at + 4096 - 14).status, container_status::unknown_signature);
}

// A universal file: an unsigned x86_64 slice and a signed arm64 one; each
// run stamps the slice its field lies in.
TEST(MachoSignatureTest, UniversalFileSlices) {
  for (const bool fat64 : {false, true}) {
    SCOPED_TRACE(fat64 ? "fat64" : "fat");
    macho_options x86;
    x86.sign = false;
    x86.code_limit = 4096;
    x86.field_at = 1000;
    const bytes thin_x86 = make_macho(x86);
    const bytes thin_arm = make_macho({3 * 4096 + 300, 4096 - 14});
    const std::size_t x86_at = 4096, arm_at = 16384;
    bytes fat(arm_at + thin_arm.size(), '\0');
    put_be(fat, 0, fat64 ? 0xcafebabf : 0xcafebabe, 4);
    put_be(fat, 4, 2, 4);
    const std::size_t entry = fat64 ? 32 : 20;
    const std::size_t starts[] = {x86_at, arm_at}, sizes[] = {thin_x86.size(), thin_arm.size()};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t e = 8 + i * entry;
      put_be(fat, e, i == 0 ? 0x01000007 : 0x0100000c, 4);
      if (fat64) {
        put_be(fat, e + 8, starts[i], 8);
        put_be(fat, e + 16, sizes[i], 8);
      } else {
        put_be(fat, e + 8, starts[i], 4);
        put_be(fat, e + 12, sizes[i], 4);
      }
    }
    fat.replace(x86_at, thin_x86.size(), thin_x86);
    fat.replace(arm_at, thin_arm.size(), thin_arm);
    EXPECT_EQ(plan_for(fat, x86_at + 1000).status, container_status::plain);
    const container_plan plan = plan_for(fat, arm_at + 4096 - 14);
    ASSERT_EQ(plan.status, container_status::fixed);
    EXPECT_TRUE(signature_valid(applied(fat, arm_at + 4096 - 14, plan), arm_at));
  }
}

// ---- Linux kernel modules -------------------------------------------

// A module with an appended signature: refused wherever the field lies;
// the marker alone, anywhere but at the very end, is nothing.
TEST(ModuleSignatureTest, SignedModulesAreRefused) {
  const bytes marker = "~Module signature appended~\n";
  bytes info(12, '\0');
  info[2] = 2;  // PKEY_ID_PKCS7
  put_be(info, 8, 100, 4);
  const bytes module = testing::with_placeholder(noise(4000, 9), 1000);
  const bytes signed_module = module + noise(100, 10) + info + marker;
  EXPECT_EQ(plan_for(signed_module, 1000).status, container_status::signed_file);
  // The field inside the signature's bytes is covered too, by being it.
  const bytes in_signature = module + testing::with_placeholder(noise(100, 10), 30) + info + marker;
  EXPECT_EQ(plan_for(in_signature, 4030).status, container_status::signed_file);
  // The marker not at the end, or cut short: a plain file.
  EXPECT_EQ(plan_for(signed_module + "x", 1000).status, container_status::plain);
  EXPECT_EQ(plan_for(module + marker.substr(0, 27), 1000).status, container_status::plain);
}

// ---- ZIP ---------------------------------------------------------------

struct zip_entry {
  bytes name;
  bytes data;
  std::uint32_t method = 0;  // 0 stored, 8 deflated (the bytes as given)
  bool descriptor = false;   // the CRC in a data descriptor after the data
  bool descriptor_signature = true;  // the descriptor's optional signature
  bytes comment = "";        // the central entry's comment
};

// A ZIP archive of |entries| after |stub| bytes (a self-extractor's),
// offsets counted from the archive's start as `zip -A` leaves them, and
// |before_central| between the data and the central directory.
bytes make_zip(const std::vector<zip_entry>& entries, const bytes& stub = "", const bytes& before_central = "") {
  bytes archive, central;
  for (const zip_entry& e : entries) {
    const std::uint32_t crc = crc32(0, u(e.data), e.data.size());
    bytes local(30, '\0');
    put_le(local, 0, 0x04034b50, 4);
    put_le(local, 4, 20, 2);
    put_le(local, 6, e.descriptor ? 8 : 0, 2);
    put_le(local, 8, e.method, 2);
    put_le(local, 14, e.descriptor ? 0 : crc, 4);
    put_le(local, 18, e.data.size(), 4);
    put_le(local, 22, e.data.size(), 4);
    put_le(local, 26, e.name.size(), 2);
    bytes c(46, '\0');
    put_le(c, 0, 0x02014b50, 4);
    put_le(c, 6, 20, 2);
    put_le(c, 8, e.descriptor ? 8 : 0, 2);
    put_le(c, 10, e.method, 2);
    put_le(c, 16, crc, 4);
    put_le(c, 20, e.data.size(), 4);
    put_le(c, 24, e.data.size(), 4);
    put_le(c, 28, e.name.size(), 2);
    put_le(c, 32, e.comment.size(), 2);
    put_le(c, 42, archive.size(), 4);
    central += c + e.name + e.comment;
    archive += local + e.name + e.data;
    if (e.descriptor) {
      bytes d(16, '\0');
      put_le(d, 0, 0x08074b50, 4);
      put_le(d, 4, crc, 4);
      put_le(d, 8, e.data.size(), 4);
      put_le(d, 12, e.data.size(), 4);
      archive += e.descriptor_signature ? d : d.substr(4);
    }
  }
  archive += before_central;
  bytes end(22, '\0');
  put_le(end, 0, 0x06054b50, 4);
  put_le(end, 8, entries.size(), 2);
  put_le(end, 10, entries.size(), 2);
  put_le(end, 12, central.size(), 4);
  put_le(end, 16, archive.size(), 4);
  return stub + archive + central + end;
}

// unzip -t's verdict on an archive. After bytes that a stub's offsets do
// not count (cat put it in front), unzip warns, exits 1, and tests on: a
// pass where it finds every CRC right.
testing::verdict unzip_test(const bytes& archive) {
  testing::verdict v = testing::judge({"unzip", "-tq", "{}"}, archive, "test.zip");
  if (v.ran && !v.valid && v.output.find("No errors detected in compressed data") != std::string::npos &&
      v.output.find("bad CRC") == std::string::npos)
    v.valid = true;
  return v;
}

TEST(ZipTest, StoredEntriesKeepTheirCrcs) {
  const bytes with_field = testing::with_placeholder(noise(300, 11), 100);
  const struct {
    const char* what;
    std::vector<zip_entry> entries;
    bytes stub;
    std::size_t entry;  // the entry that holds the field
    std::size_t writes;
  } cases[] = {
      {"a stored entry", {{"a.bin", noise(50, 1)}, {"b.bin", with_field}}, "", 1, 2},
      {"with a data descriptor", {{"b.bin", with_field, 0, true}, {"a.bin", noise(50, 1)}}, "", 0, 2},
      {"after a self-extractor's stub", {{"b.bin", with_field}}, noise(1000, 3), 0, 2},
      // APPNOTE 4.3.9.3: a descriptor's signature is optional
      {"with a data descriptor without its signature", {{"b.bin", with_field, 0, true, false}, {"a.bin", noise(50, 1)}},
       "", 0, 2},
      // the central directory walked past an entry's comment
      {"after an entry with a comment", {{"a.bin", noise(50, 1), 0, false, true, "built by ci"}, {"b.bin", with_field}},
       "", 1, 2},
  };
  if (const testing::verdict v = unzip_test(make_zip({{"a.bin", "a"}})); !v.ran) GTEST_SKIP() << v.why;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bytes file = make_zip(c.entries, c.stub);
    const testing::verdict made = unzip_test(file);
    ASSERT_TRUE(made.valid) << made.output;
    const std::size_t field_at = file.find(testing::PLACEHOLDER);
    const container_plan plan = plan_for(file, field_at);
    ASSERT_EQ(plan.status, container_status::fixed);
    EXPECT_EQ(plan.count, c.writes);
    bytes stamped_only = file;
    stamped_only.replace(field_at, STAMP_FIELD_SIZE, STAMP);
    EXPECT_FALSE(unzip_test(stamped_only).valid) << "the stamp alone must break a CRC, or this proves nothing";
    const testing::verdict stamped = unzip_test(applied(file, field_at, plan));
    EXPECT_TRUE(stamped.valid) << stamped.output;
  }
}

TEST(ZipTest, SignedCompressedAndHeaderFields) {
  const bytes with_field = testing::with_placeholder(noise(300, 11), 100);
  // Signed JARs, wherever the field is; an APK Signing Block.
  for (const char* signature : {"META-INF/CERT.SF", "META-INF/KEY.RSA", "META-INF/K.EC"}) {
    const bytes jar = make_zip({{"META-INF/MANIFEST.MF", noise(40, 2)}, {"a.class", with_field}, {signature, noise(60, 4)}});
    EXPECT_EQ(plan_for(jar, jar.find(testing::PLACEHOLDER)).status, container_status::signed_file) << signature;
  }
  const bytes apk = make_zip({{"classes.dex", with_field}}, "", noise(40, 5) + "APK Sig Block 42");
  EXPECT_EQ(plan_for(apk, apk.find(testing::PLACEHOLDER)).status, container_status::signed_file);
  // Not a signature file: one in a subdirectory, and other META-INF names.
  const bytes not_signed = make_zip({{"META-INF/x/CERT.SF", noise(40, 2)}, {"a.bin", with_field}, {"META-INF/CERT.SFX", noise(4, 4)}});
  EXPECT_EQ(plan_for(not_signed, not_signed.find(testing::PLACEHOLDER)).status, container_status::fixed);
  // A compressed entry's data: refused.
  const bytes deflated = make_zip({{"a.bin", with_field, 8}});
  EXPECT_EQ(plan_for(deflated, deflated.find(testing::PLACEHOLDER)).status, container_status::unsupported);
  // In an entry's name: its local header's copy and its central one would
  // disagree, as unzip and Python's zipfile reject.
  const bytes in_name = make_zip({{testing::PLACEHOLDER, noise(30, 6)}});
  EXPECT_EQ(plan_for(in_name, in_name.find(testing::PLACEHOLDER)).status, container_status::unsupported);
  EXPECT_EQ(plan_for(in_name, in_name.rfind(testing::PLACEHOLDER)).status, container_status::unsupported);
  // A central directory that does not parse: declared, so refused.
  bytes broken = make_zip({{"a.bin", with_field}});
  put_le(broken, broken.size() - 22 - 46 - 5, 0x12345678, 4);
  EXPECT_EQ(plan_for(broken, broken.find(testing::PLACEHOLDER)).status, container_status::unsupported);
}

// ---- firmware: DFU suffix, U-Boot legacy image --------------------------

TEST(FirmwareTest, DfuSuffixAndUimageCrcs) {
  const bytes payload = testing::with_placeholder(noise(3000, 21), 1200);
  // DFU: dwCRC is the CRC-32 of the bytes before it, not inverted.
  bytes dfu = payload + bytes("\x00\x01\x78\x56\x34\x12\x00\x01UFD\x10", 12);
  dfu += bytes(4, '\0');
  put_le(dfu, dfu.size() - 4, ~crc32(0, u(dfu), dfu.size() - 4), 4);
  const auto dfu_valid = [](const bytes& f) { return get_le32(f, f.size() - 4) == ~crc32(0, u(f), f.size() - 4); };
  const container_plan dfu_plan = plan_for(dfu, 1200);
  ASSERT_EQ(dfu_plan.status, container_status::fixed);
  EXPECT_TRUE(dfu_valid(applied(dfu, 1200, dfu_plan)));
  // A file that ends in a suffix's bytes by chance, its CRC not the file's:
  // plain, its last four bytes left alone.
  bytes chance = dfu;
  chance[5] = static_cast<char>(chance[5] ^ 1);
  EXPECT_EQ(plan_for(chance, 1200).status, container_status::plain);
  // uImage: the data CRC, then the header CRC over the header so changed.
  bytes image(64, '\0');
  put_be(image, 0, 0x27051956, 4);
  put_be(image, 12, payload.size(), 4);
  put_be(image, 24, crc32(0, u(payload), payload.size()), 4);
  image.replace(32, STAMP_FIELD_SIZE, testing::PLACEHOLDER);  // the name
  put_be(image, 4, crc32(0, u(image), 64), 4);
  image += payload;
  const auto be_at = [](const bytes& f, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(f[at + i]);
    return v;
  };
  const auto image_valid = [&](const bytes& f) {
    bytes header = f.substr(0, 64);
    put_be(header, 4, 0, 4);
    return be_at(f, 4) == crc32(0, u(header), 64) && be_at(f, 24) == crc32(0, u(f) + 64, f.size() - 64);
  };
  ASSERT_TRUE(image_valid(image));
  for (const std::size_t at : {std::size_t{32}, std::size_t{64 + 1200}}) {
    SCOPED_TRACE(at);
    const container_plan plan = plan_for(image, at);
    ASSERT_EQ(plan.status, container_status::fixed);
    EXPECT_EQ(plan.count, at == 32 ? 1u : 2u);
    EXPECT_TRUE(image_valid(applied(image, at, plan)));
  }
  // Compressed (gzip 1, bzip2 2, lzma 3, lzo 4, lz4 5, zstd 6): a field in
  // the payload refused.
  for (const int method : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(method);
    bytes gz = image;
    gz[31] = static_cast<char>(method);
    put_be(gz, 4, 0, 4);
    put_be(gz, 4, crc32(0, u(gz), 64), 4);
    EXPECT_EQ(plan_for(gz, 64 + 1200).status, container_status::unsupported);
  }
}

// ---- U-Boot FIT -----------------------------------------------------------

// A flattened device tree, built as dtc lays one out: the header, an empty
// reservation map, the structure block, the strings.
struct fdt_builder {
  bytes structure, strings;
  void token(std::uint32_t t) {
    bytes b(4, '\0');
    put_be(b, 0, t, 4);
    structure += b;
  }
  void pad() { structure.resize((structure.size() + 3) & ~std::size_t{3}, '\0'); }
  void begin(const bytes& name) {
    token(1);
    structure += name + '\0';
    pad();
  }
  void end() { token(2); }
  // The value's offset in the structure block.
  std::size_t prop(const bytes& name, const bytes& value) {
    std::size_t name_at = strings.find(name + '\0');
    if (name_at == bytes::npos) {
      name_at = strings.size();
      strings += name + '\0';
    }
    token(3);
    bytes head(8, '\0');
    put_be(head, 0, value.size(), 4);
    put_be(head, 4, name_at, 4);
    structure += head;
    const std::size_t at = structure.size();
    structure += value;
    pad();
    return at;
  }
  static constexpr std::size_t STRUCT_AT = 56;  // header and the map's one empty entry
  bytes blob() {
    token(9);
    bytes out(STRUCT_AT, '\0');
    put_be(out, 0, 0xd00dfeed, 4);
    put_be(out, 4, STRUCT_AT + structure.size() + strings.size(), 4);
    put_be(out, 8, STRUCT_AT, 4);
    put_be(out, 12, STRUCT_AT + structure.size(), 4);
    put_be(out, 16, 40, 4);
    put_be(out, 20, 17, 4);
    put_be(out, 24, 16, 4);
    put_be(out, 32, strings.size(), 4);
    put_be(out, 36, structure.size(), 4);
    return out + structure + strings;
  }
};

struct fit_options {
  std::vector<std::pair<bytes, std::size_t>> hashes = {{"sha256", 32}};  // algo, value size
  bool image_signature = false, config_signature = false;
  bool external = false;
  std::size_t extra_hashes = 0;  // hash nodes beyond |hashes|, sha1 each
  bytes compression;             // the image's "compression", when not empty
  bytes image_name = "kernel-1";
  bool empty_signature = false;  // a signature node without its value, as mkimage -f writes it
  bytes payload;                 // the image's bytes, when not the default
  bytes note;                    // a property of this name and no value, which
                                 // lengthens the strings block by its name
  bool position = false;         // external data at "data-position", not "data-offset"
  bytes embedded;                // with external data, a "data" property too
};

digest_kind digest_named(const bytes& algo) {
  return algo == "md5" ? digest_kind::md5 : algo == "sha1" ? digest_kind::sha1
       : algo == "sha384" ? digest_kind::sha384 : algo == "sha512" ? digest_kind::sha512 : digest_kind::sha256;
}

// |algo|'s value for |data|, as mkimage computes it.
bytes fit_hash(const bytes& algo, const bytes& data) {
  bytes out(4, '\0');
  if (algo == "crc32") {
    put_be(out, 0, crc32(0, u(data), data.size()), 4);
    return out;
  }
  unsigned char d[MAX_DIGEST_SIZE];
  compute_digest(digest_named(algo), u(data), data.size(), d);
  return bytes(reinterpret_cast<const char*>(d), digest_size(digest_named(algo)));
}

// A FIT of one image whose 3000-byte payload holds the placeholder at 1000;
// each hash value right for that payload, where its size allows. The
// payload's offset in the file in |*data_at|.
bytes make_fit(const fit_options& o, std::size_t* data_at) {
  const bytes payload = o.payload.empty() ? testing::with_placeholder(noise(3000, 21), 1000) : o.payload;
  fdt_builder t;
  t.begin("");
  t.prop("description", "a FIT");
  if (!o.note.empty()) t.prop(o.note, "");
  t.begin("images");
  t.begin(o.image_name);
  if (!o.compression.empty()) t.prop("compression", o.compression + '\0');
  std::size_t at = 0;
  // The file's own size, for a data-position: the tree then the payload.
  constexpr std::size_t POSITION = 4096;
  if (o.external) {
    bytes word(4, '\0');
    put_be(word, 0, payload.size(), 4);
    t.prop("data-size", word);
    put_be(word, 0, o.position ? POSITION : 0, 4);
    t.prop(o.position ? "data-position" : "data-offset", word);
    if (!o.embedded.empty()) t.prop("data", o.embedded);
  } else {
    at = t.prop("data", payload);
  }
  std::size_t n = 1;
  for (const auto& [algo, size] : o.hashes) {
    t.begin("hash-" + std::to_string(n++));
    bytes value = fit_hash(algo, payload);
    value.resize(size, '\0');
    t.prop("value", value);
    t.prop("algo", algo + '\0');
    t.end();
  }
  for (std::size_t i = 0; i < o.extra_hashes; ++i) {
    t.begin("hash-" + std::to_string(n++));
    t.prop("value", fit_hash("sha1", payload));
    t.prop("algo", bytes("sha1") + '\0');
    t.end();
  }
  if (o.image_signature || o.empty_signature) {
    t.begin("signature-1");
    if (o.image_signature) t.prop("value", noise(256, 5));
    t.prop("algo", bytes("sha256,rsa2048") + '\0');
    t.end();
  }
  t.end();
  t.end();
  t.begin("configurations");
  t.begin("conf-1");
  t.prop("kernel", bytes("kernel-1") + '\0');
  if (o.config_signature) {
    t.begin("signature-1");
    t.prop("value", noise(256, 6));
    t.end();
  }
  t.end();
  t.end();
  t.end();
  bytes fit = t.blob();
  if (o.external) {
    fit.resize(o.position ? POSITION : (fit.size() + 3) & ~std::size_t{3}, '\0');
    *data_at = fit.size();
    return fit + payload;
  }
  *data_at = fdt_builder::STRUCT_AT + at;
  return fit;
}

// Where an image's bytes are: past a tree whose size is no multiple of 4
// (data-offset counts from the size rounded up), at data-position where an
// image also embeds bytes (U-Boot takes the external ones), and a field
// that ends exactly where the image's bytes do, which stamps validly.
TEST(FitTest, ImageBytesAtEveryPlaceTheyMayBe) {
  const auto expect_hashed = [](const fit_options& o, std::size_t field_from_data) {
    std::size_t data_at = 0;
    const bytes fit = make_fit(o, &data_at);
    const std::size_t field_at = data_at + field_from_data;
    ASSERT_EQ(fit.substr(field_at, STAMP_FIELD_SIZE), testing::PLACEHOLDER);
    const container_plan plan = plan_for(fit, field_at);
    ASSERT_EQ(plan.status, container_status::fixed);
    const bytes stamped = applied(fit, field_at, plan);
    EXPECT_NE(stamped.find(fit_hash("sha256", stamped.substr(data_at, 3000))), bytes::npos)
        << "the hash is not that of the stamped image";
  };
  bool unaligned = false;
  for (const bytes note : {"n", "no", "not", "note"}) {
    SCOPED_TRACE("a property named " + note);
    fit_options o;
    o.external = true;
    o.note = note;
    std::size_t data_at = 0;
    const bytes fit = make_fit(o, &data_at);
    unaligned = unaligned || (fit.size() - 3000) % 4 != 0 || get_be32(fit, 4) % 4 != 0;
    expect_hashed(o, 1000);
  }
  EXPECT_TRUE(unaligned) << "no tree of a size that is no multiple of 4: the rows prove nothing";
  fit_options both;
  both.external = true;
  both.position = true;
  both.embedded = noise(200, 9);
  expect_hashed(both, 1000);
  for (const bool external : {false, true}) {
    SCOPED_TRACE(external ? "external data, ending in the field" : "embedded data, ending in the field");
    fit_options ending;
    ending.external = external;
    ending.payload = noise(3000 - STAMP_FIELD_SIZE, 22) + testing::PLACEHOLDER;
    expect_hashed(ending, 3000 - STAMP_FIELD_SIZE);
  }
}

TEST(FitTest, HashNodesFollowThePayload) {
  for (const bool external : {false, true}) {
    SCOPED_TRACE(external ? "external data" : "embedded data");
    fit_options o;
    o.external = external;
    o.hashes = {{"crc32", 4}, {"md5", 16}, {"sha1", 20}, {"sha256", 32}, {"sha384", 48}, {"sha512", 64}};
    std::size_t data_at = 0;
    const bytes fit = make_fit(o, &data_at);
    const std::size_t field_at = data_at + 1000;
    const container_plan plan = plan_for(fit, field_at);
    ASSERT_EQ(plan.status, container_status::fixed);
    ASSERT_EQ(plan.count, o.hashes.size());
    const bytes stamped = applied(fit, field_at, plan);
    const bytes payload = stamped.substr(data_at, 3000);
    for (const auto& [algo, size] : o.hashes) {
      SCOPED_TRACE(algo);
      EXPECT_NE(stamped.find(fit_hash(algo, payload)), bytes::npos) << "no value of the stamped payload";
      EXPECT_EQ(fit.find(fit_hash(algo, payload)), bytes::npos) << "the stamp alone must change it";
    }
  }
}

TEST(FitTest, HashesThatCannotBeRedoneAndSignaturesAreRefused) {
  std::size_t data_at = 0;
  const auto plan_of = [&data_at](const fit_options& o, std::ptrdiff_t from_payload = 1000) {
    const bytes fit = make_fit(o, &data_at);
    return plan_for(fit, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(data_at) + from_payload)).status;
  };
  fit_options unknown, short_value, many, image_signed, config_signed;
  unknown.hashes = {{"sha224", 28}};
  short_value.hashes = {{"sha256", 20}};
  many.extra_hashes = MAX_CHANGES;
  image_signed.image_signature = true;
  config_signed.config_signature = true;
  EXPECT_EQ(plan_of(unknown), container_status::unsupported);
  EXPECT_EQ(plan_of(short_value), container_status::unsupported);
  EXPECT_EQ(plan_of(many), container_status::unsupported);
  EXPECT_EQ(plan_of(image_signed), container_status::signed_file);
  EXPECT_EQ(plan_of(config_signed), container_status::signed_file);
  // Across the payload's end: no hash can be right for both sides.
  EXPECT_EQ(plan_of({}, 3000 - 10), container_status::unsupported);
  // In the tree (the description), no hash covers the field, but a
  // configuration's signature does.
  const auto in_tree = [](const fit_options& o) {
    std::size_t ignored = 0;
    bytes fit = make_fit(o, &ignored);
    const std::size_t at = fit.find("a FIT");
    return plan_for(fit, at).status;
  };
  EXPECT_EQ(in_tree({}), container_status::plain);
  EXPECT_EQ(in_tree(config_signed), container_status::signed_file);
  // A node's name longer than a name looked for, running past the end of
  // the structure: refused, every read inside the file.
  fdt_builder long_name;
  long_name.begin("");
  long_name.begin(bytes(100, 'n'));
  long_name.end();
  long_name.end();
  bytes cut_name = long_name.blob() + testing::PLACEHOLDER;
  put_be(cut_name, 36, 8 + 70, 4);  // the structure ends inside the name
  EXPECT_EQ(plan_for(cut_name, cut_name.size() - STAMP_FIELD_SIZE).status, container_status::unsupported);
  // A token that is none, after the header checked out: refused.
  bytes broken = make_fit({}, &data_at);
  put_be(broken, fdt_builder::STRUCT_AT + 8, 77, 4);
  EXPECT_EQ(plan_for(broken, data_at + 1000).status, container_status::unsupported);
}

// ---- cabinet files ----------------------------------------------------------

// The checksum cabextract checks, the slow way: every 4-byte word XORed,
// a tail of one to three bytes high byte first.
std::uint32_t cab_sum(const bytes& b, std::uint32_t seed) {
  std::uint32_t sum = seed;
  std::size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) sum ^= get_le32(b, i);
  std::uint32_t last = 0;
  for (; i < b.size(); ++i) last = last << 8 | static_cast<unsigned char>(b[i]);
  return sum ^ last;
}

std::uint32_t block_sum(const bytes& file, std::size_t block) {
  const std::size_t size = static_cast<unsigned char>(file[block + 4]) | static_cast<unsigned char>(file[block + 5]) << 8;
  const std::size_t reserve = static_cast<unsigned char>(file[30]) & 4 ? static_cast<unsigned char>(file[39]) : 0;
  return cab_sum(file.substr(block + 4, 4), cab_sum(file.substr(block + 8 + reserve, size), 0));
}

struct cab_options {
  std::uint32_t compression = 0;
  bool checksums = true;
  bool reserves = false;   // header, folder and data reserves, and prev/next names
  bool signed_cab = false; // osslsigncode's header reserve
  bool two_folders = false; // a first folder of one block before the field's
};

// A cabinet of one folder of three data blocks, the placeholder in the
// second's data, each block's checksum right. The blocks' offsets in
// |blocks|.
bytes make_cab(const cab_options& o, std::vector<std::size_t>* blocks) {
  bytes h(36, '\0');
  std::memcpy(h.data(), "MSCF", 4);
  h[24] = 3;
  h[25] = 1;
  put_le(h, 26, o.two_folders ? 2 : 1, 2);
  std::uint32_t flags = 0;
  std::size_t folder_reserve = 0, data_reserve = 0;
  if (o.signed_cab) {
    flags |= 4;
    bytes r(24, '\0');
    put_le(r, 0, 20, 2);
    put_le(r, 4, 0x00100000, 4);
    put_le(r, 8, 5000, 4);
    put_le(r, 12, 1200, 4);
    h += r;
  } else if (o.reserves) {
    flags |= 4 | 1 | 2;
    folder_reserve = 2;
    data_reserve = 3;
    bytes r(4 + 6, '\0');
    put_le(r, 0, 6, 2);
    r[2] = static_cast<char>(folder_reserve);
    r[3] = static_cast<char>(data_reserve);
    h += r + bytes("prev.cab") + '\0' + "disk 1" + '\0' + "next.cab" + '\0' + "disk 3" + '\0';
  }
  put_le(h, 30, flags, 2);
  // With two folders, the first holds one block of its own, and the
  // field's folder's entry comes one folder reserve later.
  const std::size_t first_at = h.size();
  if (o.two_folders) {
    h += bytes(8 + folder_reserve, '\0');
    put_le(h, first_at + 4, 1, 2);
  }
  const std::size_t folder_at = h.size();
  h += bytes(8 + folder_reserve, '\0');
  put_le(h, folder_at + 4, 3, 2);
  put_le(h, folder_at + 6, o.compression, 2);
  if (o.two_folders) {
    put_le(h, first_at, h.size(), 4);
    bytes block(8 + data_reserve, '\0');
    const bytes data = noise(500, 29);
    put_le(block, 4, data.size(), 2);
    put_le(block, 6, data.size(), 2);
    const std::size_t at = h.size();
    h += block + data;
    if (o.checksums) put_le(h, at, block_sum(h, at), 4);
  }
  put_le(h, folder_at, h.size(), 4);
  const std::size_t sizes[] = {1000, 1203, 777};
  for (std::size_t b = 0; b < 3; ++b) {
    bytes data = noise(sizes[b], static_cast<std::uint32_t>(30 + b));
    if (b == 1) data = testing::with_placeholder(data, 601);
    bytes block(8 + data_reserve, '\0');
    put_le(block, 4, data.size(), 2);
    put_le(block, 6, data.size(), 2);
    block += data;
    blocks->push_back(h.size());
    h += block;
    if (o.checksums) put_le(h, blocks->back(), block_sum(h, blocks->back()), 4);
  }
  put_le(h, 8, h.size(), 4);
  return h;
}

TEST(CabTest, DataBlockChecksumsFollowTheStamp) {
  for (const int shape : {0, 1, 2}) {
    const bool reserves = shape != 0;
    SCOPED_TRACE(shape == 0 ? "plain header" : shape == 1 ? "with reserves and cabinet names"
                                                          : "two folders, each with its reserve");
    cab_options o;
    o.reserves = reserves;
    o.two_folders = shape == 2;
    std::vector<std::size_t> blocks;
    const bytes cab = make_cab(o, &blocks);
    const std::size_t field_at = cab.find(testing::PLACEHOLDER);
    const container_plan plan = plan_for(cab, field_at);
    ASSERT_EQ(plan.status, container_status::fixed);
    ASSERT_EQ(plan.count, 1u);
    const bytes stamped = applied(cab, field_at, plan);
    for (const std::size_t b : blocks) EXPECT_EQ(get_le32(stamped, b), block_sum(stamped, b));
    EXPECT_NE(get_le32(stamped, blocks[1]), get_le32(cab, blocks[1]));
  }
}

TEST(CabTest, WhatCannotBeKeptRightIsRefused) {
  std::vector<std::size_t> blocks;
  const auto status_of = [&blocks](const cab_options& o, const auto& change) {
    blocks.clear();
    bytes cab = make_cab(o, &blocks);
    change(cab);
    return plan_for(cab, cab.find(testing::PLACEHOLDER)).status;
  };
  const auto nothing = [](bytes&) {};
  cab_options none, compressed, unsummed, signed_cab;
  compressed.compression = 1;  // MSZIP
  unsummed.checksums = false;
  signed_cab.signed_cab = true;
  EXPECT_EQ(status_of(unsummed, nothing), container_status::plain);
  EXPECT_EQ(status_of(compressed, nothing), container_status::unsupported);
  EXPECT_EQ(status_of(signed_cab, nothing), container_status::signed_file);
  // A sum that is not the one cabextract computes (here one off).
  EXPECT_EQ(status_of(none, [&blocks](bytes& f) { put_le(f, blocks[1], get_le32(f, blocks[1]) ^ 1, 4); }),
            container_status::unsupported);
  // The field over a block's header (its sum and sizes), the block before
  // it summed right.
  EXPECT_EQ(status_of(none,
                      [&blocks](bytes& f) {
                        f.replace(f.find(testing::PLACEHOLDER), STAMP_FIELD_SIZE, bytes(STAMP_FIELD_SIZE, '.'));
                        f.replace(blocks[2] - 10, STAMP_FIELD_SIZE, testing::PLACEHOLDER);
                        put_le(f, blocks[1], block_sum(f, blocks[1]), 4);
                      }),
            container_status::unsupported);
  // A block past the cabinet's end.
  EXPECT_EQ(status_of(none, [](bytes& f) { put_le(f, 8, 600, 4); }), container_status::unsupported);
}

// ---- PNG, cpio with sums, Debian packages ---------------------------------

bytes png_chunk(const bytes& type, const bytes& data) {
  bytes out(4, '\0');
  put_be(out, 0, data.size(), 4);
  out += type + data;
  bytes crc(4, '\0');
  const bytes covered = type + data;
  put_be(crc, 0, crc32(0, u(covered), covered.size()), 4);
  return out + crc;
}

bytes make_png(const bytes& text_type, const bytes& after_keyword = "at ") {
  return bytes("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", noise(13, 40)) +
         png_chunk(text_type, "Comment" + bytes(1, '\0') + after_keyword + testing::PLACEHOLDER + " here") +
         png_chunk("IEND", "");
}

// A cpio archive with sums of one member holding |data|.
bytes make_cpio(const bytes& data, const char* magic = "070702", unsigned mode = 0x81a4u,
                const bytes& name = "a.txt") {
  std::uint32_t sum = 0;
  for (const char c : data) sum += static_cast<unsigned char>(c);
  if (std::string_view(magic) == "070701" || (mode & 0170000) == 0120000) sum = 0;
  char header[111];
  std::snprintf(header, sizeof header, "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", magic, 1u, mode, 0u,
                0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                static_cast<unsigned>(name.size() + 1), sum);
  bytes out = bytes(header, 110) + name + bytes(1, '\0');
  out.resize((out.size() + 3) & ~std::size_t{3}, '\0');
  out += data;
  out.resize((out.size() + 3) & ~std::size_t{3}, '\0');
  return out;
}

bytes ar_member(const bytes& name, const bytes& data) {
  char header[61];
  std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "100644",
                data.size());
  bytes out = bytes(header, 60) + data;
  if (out.size() % 2 != 0) out += '\n';
  return out;
}

TEST(SmallFormatsTest, PngCpioAndDebianPackages) {
  const bytes png = make_png("tEXt");
  const std::size_t png_at = png.find(testing::PLACEHOLDER);
  const container_plan png_plan = plan_for(png, png_at);
  ASSERT_EQ(png_plan.status, container_status::fixed);
  // The chunk's CRC as a full computation gives it.
  bytes want = png;
  want.replace(png_at, STAMP_FIELD_SIZE, STAMP);
  const std::size_t text = png.find("tEXt"), text_size = png.find("IEND") - 8 - (text + 4);
  const bytes covered = want.substr(text, 4 + text_size);
  put_be(want, text + 4 + text_size, crc32(0, u(covered), covered.size()), 4);
  EXPECT_EQ(applied(png, png_at, png_plan), want);
  // Every chunk whose data is a zlib stream (an ICC profile, the image, an
  // animation's frames): a fresh CRC over a stream the stamp broke would
  // pass pngcheck and fail the stream's Adler-32.
  for (const char* compressed : {"zTXt", "iCCP", "IDAT", "fdAT"}) {
    SCOPED_TRACE(compressed);
    EXPECT_EQ(plan_for(make_png(compressed), png_at).status, container_status::unsupported);
  }
  // Over a chunk's CRC: the field runs past the text into it.
  bytes over_crc = png;
  const std::size_t crc_at = png.find("IEND") - 8;
  over_crc.replace(crc_at - 20, STAMP_FIELD_SIZE, testing::PLACEHOLDER);
  EXPECT_EQ(plan_for(over_crc, crc_at - 20).status, container_status::unsupported);

  const bytes data = "head " + testing::PLACEHOLDER + " tail\n";
  const bytes cpio = make_cpio(data);
  const std::size_t cpio_at = cpio.find(testing::PLACEHOLDER);
  const container_plan cpio_plan = plan_for(cpio, cpio_at);
  ASSERT_EQ(cpio_plan.status, container_status::fixed);
  bytes stamped_data = data;
  stamped_data.replace(data.find(testing::PLACEHOLDER), STAMP_FIELD_SIZE, STAMP);
  EXPECT_EQ(applied(cpio, cpio_at, cpio_plan), make_cpio(stamped_data));
  // In the member's name, which no sum covers; across the data's end.
  const bytes named = make_cpio("data").replace(110, 5, "named");
  EXPECT_EQ(plan_for(named + testing::PLACEHOLDER, named.size()).status, container_status::plain);
  bytes across = make_cpio(testing::PLACEHOLDER.substr(0, 20)) + bytes(8, 'x');
  const std::size_t data_at = across.find(testing::PLACEHOLDER.substr(0, 20));
  EXPECT_EQ(plan_for(across, data_at).status, container_status::unsupported);

  const bytes deb_head = bytes("!<arch>\n") + ar_member("debian-binary", "2.0\n");
  const bytes deb = deb_head + ar_member("control.tar", noise(500, 41)) +
                    ar_member("data.tar", testing::with_placeholder(noise(900, 42), 300));
  const std::size_t deb_at = deb.find(testing::PLACEHOLDER);
  EXPECT_EQ(plan_for(deb, deb_at).status, container_status::unsupported);
  EXPECT_EQ(plan_for(deb + ar_member("_gpgorigin", noise(100, 43)), deb_at).status, container_status::signed_file);
  const bytes in_control = deb_head + ar_member("control.tar", testing::with_placeholder(noise(500, 41), 10)) +
                           ar_member("data.tar", noise(900, 42));
  EXPECT_EQ(plan_for(in_control, in_control.find(testing::PLACEHOLDER)).status, container_status::plain);
  // Every signer's member: dpkg-sig's _gpgbuilder, debsigs' _gpgorigin and
  // _gpgmaint.
  for (const char* signer : {"_gpgorigin", "_gpgbuilder", "_gpgmaint"}) {
    SCOPED_TRACE(signer);
    EXPECT_EQ(plan_for(deb + ar_member(signer, noise(100, 43)), deb_at).status, container_status::signed_file);
  }
  // An odd-sized control.tar, followed by its padding byte: data.tar is
  // still found where it starts, under md5sums.
  const bytes odd = deb_head + ar_member("control.tar", noise(501, 41)) +
                    ar_member("data.tar", testing::with_placeholder(noise(900, 42), 300));
  ASSERT_EQ(odd.find("control.tar") + 60 + 501 + 1, odd.find("data.tar"));
  EXPECT_EQ(plan_for(odd, odd.find(testing::PLACEHOLDER)).status, container_status::unsupported);
  // A member whose data ends in the field (a file without a final
  // newline): its sum kept right.
  const bytes ending = "end " + testing::PLACEHOLDER;
  const bytes ends_in_field = make_cpio(ending);
  const std::size_t end_at = ends_in_field.find(testing::PLACEHOLDER);
  const container_plan end_plan = plan_for(ends_in_field, end_at);
  ASSERT_EQ(end_plan.status, container_status::fixed);
  EXPECT_EQ(applied(ends_in_field, end_at, end_plan), make_cpio("end " + STAMP));
}

// What the review of these formats found: an iTXt chunk's compression
// flag, archives of cpio end to end and a symbolic link's unsummed target,
// a cabinet of another version, FIT images compressed or with nodes merely
// named "signature".
TEST(SmallFormatsTest, CompressedTextConcatenatedArchivesAndNames) {
  // iTXt: keyword, NUL, the compression flag, the method, two empty strings.
  const bytes stored_text = make_png("iTXt", bytes(4, '\0')), deflated_text = make_png("iTXt", bytes("\1\0\0\0", 4));
  EXPECT_EQ(plan_for(stored_text, stored_text.find(testing::PLACEHOLDER)).status, container_status::fixed);
  EXPECT_EQ(plan_for(deflated_text, deflated_text.find(testing::PLACEHOLDER)).status, container_status::unsupported);

  const bytes data = "head " + testing::PLACEHOLDER + " tail\n";
  bytes first = make_cpio(noise(100, 50), "070701") + make_cpio("", "070701", 0, "TRAILER!!!");
  first.resize(512, '\0');  // padded to its block, as cpio writes it
  const bytes joined = first + make_cpio(data);
  const std::size_t at = joined.find(testing::PLACEHOLDER);
  const container_plan plan = plan_for(joined, at);
  EXPECT_EQ(plan.status, container_status::fixed);
  bytes stamped_data = data;
  stamped_data.replace(data.find(testing::PLACEHOLDER), STAMP_FIELD_SIZE, STAMP);
  if (plan.status == container_status::fixed) {
    EXPECT_EQ(applied(joined, at, plan), first + make_cpio(stamped_data));
  }
  const bytes link = make_cpio(data, "070702", 0120777, "link");
  EXPECT_EQ(plan_for(link, link.find(testing::PLACEHOLDER)).status, container_status::plain);

  std::vector<std::size_t> blocks;
  bytes version = make_cab({}, &blocks);
  version[25] = 2;  // 2.3: cabextract takes it
  EXPECT_EQ(plan_for(version, version.find(testing::PLACEHOLDER)).status, container_status::fixed);

  std::size_t data_at = 0;
  // Every compression U-Boot knows: the bytes are a compressor's.
  for (const char* method : {"gzip", "bzip2", "lzma", "lzo", "lz4", "zstd"}) {
    SCOPED_TRACE(method);
    fit_options compressed;
    compressed.compression = method;
    EXPECT_EQ(plan_for(make_fit(compressed, &data_at), data_at + 1000).status, container_status::unsupported);
  }
  fit_options none;
  none.compression = "none";
  EXPECT_EQ(plan_for(make_fit(none, &data_at), data_at + 1000).status, container_status::fixed);
  fit_options named;
  named.image_name = "signature-blob";
  EXPECT_EQ(plan_for(make_fit(named, &data_at), data_at + 1000).status, container_status::fixed);
  // A signature node not signed yet (mkimage -f without -k): the stamp
  // goes first, the signing after it.
  fit_options unsigned_yet;
  unsigned_yet.empty_signature = true;
  EXPECT_EQ(plan_for(make_fit(unsigned_yet, &data_at), data_at + 1000).status, container_status::fixed);
}

// Formats one inside another: each inner one's fix-ups first, and every
// format around it covers them too; two sums over each other refused.
TEST(ContainerTest, TwoFormatsOverTheFieldAreKeptRightTogetherOrRefused) {
  const std::vector<zip_entry> entries = {{"a.bin", noise(500, 60)},
                                          {"f.txt", testing::with_placeholder(noise(800, 61), 300)}};
  bytes stub = make_pe({true, 8192, 3000, 1, false, true});
  stub.replace(3000, STAMP_FIELD_SIZE, bytes(STAMP_FIELD_SIZE, '.'));
  // A self-extractor whose CheckSum was made over the whole file.
  bytes sfx = make_zip(entries, stub);
  put_le(sfx, CHECKSUM_AT, naive_pe_checksum(sfx), 4);
  const std::size_t at = sfx.find(testing::PLACEHOLDER);
  const container_plan plan = plan_for(sfx, at);
  ASSERT_EQ(plan.status, container_status::fixed);
  bytes want = make_zip({entries[0], {"f.txt", testing::with_placeholder(noise(800, 61), 300).replace(300, STAMP_FIELD_SIZE, STAMP)}}, stub);
  put_le(want, CHECKSUM_AT, naive_pe_checksum(want), 4);
  EXPECT_EQ(applied(sfx, at, plan), want) << "the CheckSum over the stamp and the ZIP's CRCs both";

  // A ZIP archive as a uImage's payload: the entry's CRCs first, then the
  // image's data CRC over the field and them.
  const bytes zip = make_zip(entries);
  bytes image(64, '\0');
  put_be(image, 0, 0x27051956, 4);
  put_be(image, 12, zip.size(), 4);
  put_be(image, 24, crc32(0, u(zip), zip.size()), 4);
  put_be(image, 4, crc32(0, u(image), 64), 4);
  image += zip;
  {
    const std::size_t field = image.find(testing::PLACEHOLDER);
    const container_plan nested = plan_for(image, field);
    ASSERT_EQ(nested.status, container_status::fixed);
    EXPECT_EQ(nested.count, 4u) << "two CRCs of the entry, the data CRC, the header CRC";
    const bytes out = applied(image, field, nested);
    const bytes payload = out.substr(64);
    EXPECT_EQ(get_be32(out, 24), crc32(0, u(payload), payload.size()));
    bytes header = out.substr(0, 64);
    put_be(header, 4, 0, 4);
    EXPECT_EQ(get_be32(out, 4), crc32(0, u(header), 64));
    const testing::verdict v = unzip_test(payload);
    if (v.ran) {
      EXPECT_TRUE(v.valid) << v.output;
    }
  }

  // A DFU suffix after that uImage, the field in the image's name: both
  // CRCs of the image and the suffix's.
  bytes named = image;
  named.replace(32, STAMP_FIELD_SIZE, testing::PLACEHOLDER);
  put_be(named, 4, 0, 4);
  put_be(named, 4, crc32(0, u(named), 64), 4);
  const auto with_suffix = [](bytes f) {
    f += bytes("\x00\x01\x78\x56\x34\x12\x00\x01UFD\x10", 12) + bytes(4, '\0');
    put_le(f, f.size() - 4, ~crc32(0, u(f), f.size() - 4), 4);
    return f;
  };
  const bytes dfu = with_suffix(named);
  const container_plan both = plan_for(dfu, 32);
  ASSERT_EQ(both.status, container_status::fixed);
  EXPECT_EQ(both.count, 2u);
  const bytes stamped = applied(dfu, 32, both);
  EXPECT_EQ(get_le32(stamped, stamped.size() - 4), ~crc32(0, u(stamped), stamped.size() - 4));
  bytes header = stamped.substr(0, 64);
  put_be(header, 4, 0, 4);
  EXPECT_EQ(get_be32(stamped, 4), crc32(0, u(header), 64));

  // A ZIP archive as a FIT image's data, and stored in another ZIP archive
  // (a JAR in a WAR): the inner CRCs first, the outer hash or CRCs over
  // them.
  fit_options zipped_fit;
  zipped_fit.external = true;
  zipped_fit.payload = zip;
  std::size_t fit_data = 0;
  // mkimage pads external data: the archive does not end the file.
  const bytes fit = make_fit(zipped_fit, &fit_data) + bytes(3, '\0');
  {
    const std::size_t field = fit.find(testing::PLACEHOLDER);
    const container_plan nested = plan_for(fit, field);
    ASSERT_EQ(nested.status, container_status::fixed);
    const bytes out = applied(fit, field, nested);
    const bytes payload = out.substr(fit_data, zip.size());
    unsigned char digest[MAX_DIGEST_SIZE];
    compute_digest(digest_kind::sha256, u(payload), payload.size(), digest);
    EXPECT_NE(out.find(bytes(reinterpret_cast<const char*>(digest), 32)), bytes::npos)
        << "the image's sha256 over the archive as stamped";
    const testing::verdict v = unzip_test(payload);
    if (v.ran) {
      EXPECT_TRUE(v.valid) << v.output;
    }
  }
  const bytes war = make_zip({{"app.jar", zip}, {"b.txt", noise(40, 62)}});
  {
    const std::size_t field = war.find(testing::PLACEHOLDER);
    const container_plan nested = plan_for(war, field);
    ASSERT_EQ(nested.status, container_status::fixed);
    EXPECT_EQ(nested.count, 4u) << "the inner entry's two CRCs, the outer entry's two";
    const bytes out = applied(war, field, nested);
    const std::size_t jar_at = war.find(zip);
    for (const bytes& archive : {out, out.substr(jar_at, zip.size())}) {
      const testing::verdict v = unzip_test(archive);
      if (v.ran) {
        EXPECT_TRUE(v.valid) << v.output;
      }
    }
  }

  // A DFU suffix after a PE with a CheckSum: each sum covers the other.
  EXPECT_EQ(plan_for(with_suffix(make_pe({})), 3000).status, container_status::unsupported);
  EXPECT_EQ(plan_for(with_suffix(make_pe({true, 8192, 3000, 1, false, true})), 3000).status, container_status::fixed);
}

// Headers that contradict themselves, and archive layouts whose pieces a
// verifier reads otherwise than a plain walk: refused, not stamped plain.
TEST(ContainerTest, SelfContradictoryHeadersAreRefused) {
  // A PE whose optional header is said to be 0 or 2 bytes, or whose magic
  // is a ROM image's, with a CheckSum word where pefile reads one.
  const bytes pe = make_pe({true, 8192, 3000, 1, false, false});
  ASSERT_NE(get_le32(pe, CHECKSUM_AT), 0u);
  const struct {
    const char* what;
    std::size_t at, size;
    std::uint32_t value;
  } pe_cases[] = {{"SizeOfOptionalHeader 0", PE_AT + 20, 2, 0},
                  {"SizeOfOptionalHeader 2", PE_AT + 20, 2, 2},
                  {"a ROM image's magic", OPTIONAL_AT, 2, 0x107}};
  for (const auto& c : pe_cases) {
    SCOPED_TRACE(c.what);
    bytes f = pe;
    put_le(f, c.at, c.value, static_cast<int>(c.size));
    EXPECT_EQ(plan_for(f, 3000).status, container_status::unsupported);
    put_le(f, CHECKSUM_AT, 0, 4);  // no CheckSum word to contradict
    EXPECT_EQ(plan_for(f, 3000).status, container_status::plain);
  }
  // A Mach-O whose load commands run past the file, one of them its code
  // signature.
  bytes macho = make_macho({});
  put_le(macho, 20, macho.size() + 100, 4);
  EXPECT_EQ(plan_for(macho, 2000).status, container_status::unknown_signature);
  macho_options unsigned_macho;
  unsigned_macho.sign = false;
  bytes plain_macho = make_macho(unsigned_macho);
  put_le(plain_macho, 20, plain_macho.size() + 100, 4);
  EXPECT_EQ(plan_for(plain_macho, 2000).status, container_status::plain);
}

TEST(ZipTest, NamesRecordsAndPiecesThatCannotBeKeptAreRefused) {
  const bytes with_field = testing::with_placeholder(noise(300, 11), 100);
  // Signature files named in another case: Java matches them so.
  for (const char* signature : {"meta-inf/k.sf", "META-INF/K.Rsa", "Meta-Inf/key.dsa", "META-INF/A.ec"}) {
    const bytes jar = make_zip({{"META-INF/MANIFEST.MF", noise(40, 2)}, {"a.class", with_field}, {signature, noise(60, 4)}});
    EXPECT_EQ(plan_for(jar, jar.find(testing::PLACEHOLDER)).status, container_status::signed_file) << signature;
  }
  // A wheel's RECORD holds the changed file's SHA-256; the field in RECORD
  // itself, which lists no hash of its own, is kept.
  const bytes wheel = make_zip({{"pkg/a.py", with_field}, {"pkg-1.0.dist-info/RECORD", noise(50, 3)}});
  EXPECT_EQ(plan_for(wheel, wheel.find(testing::PLACEHOLDER)).status, container_status::unsupported);
  const bytes in_record = make_zip({{"pkg/a.py", noise(50, 3)}, {"pkg-1.0.dist-info/RECORD", with_field}});
  EXPECT_EQ(plan_for(in_record, in_record.find(testing::PLACEHOLDER)).status, container_status::fixed);
  // One entry listed twice in the central directory: the second record
  // would keep the old CRC.
  const bytes once = make_zip({{"a.bin", with_field}, {"b.bin", noise(40, 5)}});
  const std::size_t end_at = once.size() - 22;
  const std::size_t central_at = get_le32(once, end_at + 16);
  const std::size_t first_size = 46 + 5;  // the first record and its name
  bytes twice = once.substr(0, end_at) + once.substr(central_at, first_size) + once.substr(end_at);
  put_le(twice, twice.size() - 22 + 8, 3, 2);
  put_le(twice, twice.size() - 22 + 10, 3, 2);
  put_le(twice, twice.size() - 22 + 12, get_le32(once, end_at + 12) + first_size, 4);
  EXPECT_EQ(plan_for(once, once.find(testing::PLACEHOLDER)).status, container_status::fixed);
  EXPECT_EQ(plan_for(twice, twice.find(testing::PLACEHOLDER)).status, container_status::unsupported);
  // The last piece of a split archive (its end record names the disks),
  // and the first (the spanning mark, no end record).
  bytes last_piece = once;
  put_le(last_piece, end_at + 4, 2, 2);
  put_le(last_piece, end_at + 6, 2, 2);
  EXPECT_EQ(plan_for(last_piece, last_piece.find(testing::PLACEHOLDER)).status, container_status::unsupported);
  const bytes first_piece = bytes("PK\x07\x08", 4) + once.substr(0, central_at);
  EXPECT_EQ(plan_for(first_piece, first_piece.find(testing::PLACEHOLDER)).status, container_status::unsupported);
}

// A FIT's properties given twice are read where libfdt reads them (first),
// and images whose bytes overlap another's or a hash value are refused.
TEST(FitTest, DuplicatePropertiesAndOverlappingImages) {
  const bytes payload = testing::with_placeholder(noise(3000, 21), 1000);
  const bytes other = noise(3000, 22);
  const auto build = [&](bool data_twice, bool algo_twice, std::size_t* data_at, std::size_t* value_at) {
    fdt_builder t;
    t.begin("");
    t.begin("images");
    t.begin("kernel-1");
    *data_at = fdt_builder::STRUCT_AT + t.prop("data", payload);
    if (data_twice) t.prop("data", other);
    t.begin("hash-1");
    *value_at = fdt_builder::STRUCT_AT + t.prop("value", fit_hash("sha256", payload));
    t.prop("algo", bytes("sha256") + '\0');
    if (algo_twice) t.prop("algo", bytes("md5") + '\0');
    t.end();
    t.end();
    t.end();
    t.end();
    return t.blob();
  };
  for (const bool data_twice : {false, true}) {
    for (const bool algo_twice : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "data twice " << data_twice << ", algo twice " << algo_twice);
      std::size_t data_at = 0, value_at = 0;
      const bytes fit = build(data_twice, algo_twice, &data_at, &value_at);
      const container_plan plan = plan_for(fit, data_at + 1000);
      ASSERT_EQ(plan.status, container_status::fixed);
      const bytes out = applied(fit, data_at + 1000, plan);
      EXPECT_EQ(out.substr(value_at, 32), fit_hash("sha256", out.substr(data_at, payload.size())))
          << "the first data's sha256, by the first algo";
    }
  }
  // A second image whose bytes, by data-position, are the first image's
  // hash value: the stamp's new value would change the second image.
  fdt_builder t;
  t.begin("");
  t.begin("images");
  t.begin("kernel-1");
  const std::size_t data_at = fdt_builder::STRUCT_AT + t.prop("data", payload);
  t.begin("hash-1");
  const std::size_t value_at = fdt_builder::STRUCT_AT + t.prop("value", fit_hash("sha256", payload));
  t.prop("algo", bytes("sha256") + '\0');
  t.end();
  t.end();
  t.begin("kernel-2");
  bytes word(4, '\0');
  put_be(word, 0, 32, 4);
  t.prop("data-size", word);
  put_be(word, 0, value_at, 4);
  t.prop("data-position", word);
  t.end();
  t.end();
  t.end();
  const bytes overlapping = t.blob();
  EXPECT_EQ(plan_for(overlapping, data_at + 1000).status, container_status::unsupported);
}

// Refusals reach out through every format around them, and a nesting
// deeper than any build's is refused rather than looked into.
TEST(ContainerTest, InnerRefusalsAndDeepNestingRefuseTheFile) {
  const bytes module = testing::with_placeholder(noise(400, 70), 100) + noise(256, 71) +
                       bytes(12, '\0') + "~Module signature appended~\n";
  // A signed module as a newc initramfs's member, and stored in a ZIP entry.
  const bytes initramfs = make_cpio(module, "070701") + make_cpio("", "070701", 0, "TRAILER!!!");
  EXPECT_EQ(plan_for(initramfs, initramfs.find(testing::PLACEHOLDER)).status, container_status::signed_file);
  const bytes zipped = make_zip({{"a.ko", module}});
  EXPECT_EQ(plan_for(zipped, zipped.find(testing::PLACEHOLDER)).status, container_status::signed_file);
  // An RPM package: its digests cover every byte after the lead.
  bytes rpm = testing::with_placeholder(noise(2000, 72), 900);
  rpm.replace(0, 4, "\xed\xab\xee\xdb");
  EXPECT_EQ(plan_for(rpm, 900).status, container_status::unsupported);
  // Archives stored in archives: eight levels are kept, a ninth refused.
  bytes nested = testing::with_placeholder(noise(100, 73), 10);
  for (int level = 1; level <= 9; ++level) {
    nested = make_zip({{"in.zip", nested}});
    const std::size_t at = nested.find(testing::PLACEHOLDER);
    const container_plan plan = plan_for(nested, at);
    SCOPED_TRACE(level);
    if (level <= 8) {
      ASSERT_EQ(plan.status, container_status::fixed);
      EXPECT_EQ(plan.count, 2u * static_cast<unsigned>(level));
      const testing::verdict v = unzip_test(applied(nested, at, plan));
      if (v.ran) {
        EXPECT_TRUE(v.valid) << v.output;
      }
    } else {
      EXPECT_EQ(plan.status, container_status::unsupported);
    }
  }
}

// Malformed headers: every truncation of each sample, and header words set
// to hostile values, never read outside the file nor plan a write outside
// it or over the field; a sample too broken to parse is plain.
TEST(ContainerTest, MalformedHeadersNeverLeaveTheFile) {
  const bytes samples[] = {make_pe({}), make_pe({false}), make_macho({}),
                           make_macho({3 * 4096 + 300, 4096 - 14, {{1}, {2, 12, 0x1000}}})};
  const std::uint64_t hostile[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffff0};
  for (const bytes& sample : samples) {
    for (std::size_t cut = 0; cut <= sample.size(); cut += cut < 256 ? 1 : 97) {
      const bytes file = sample.substr(0, cut);
      for (const std::size_t field_at : {std::size_t{3000}, std::size_t{2000}, std::size_t{4096 - 14}}) {
        if (field_at + STAMP_FIELD_SIZE > file.size()) continue;
        (void)applied(file, field_at, plan_for(file, field_at));
      }
    }
    for (std::size_t at = 0; at + 4 <= 256; at += 4) {
      for (const std::uint64_t v : hostile) {
        bytes file = sample;
        put_le(file, at, v, 4);
        (void)applied(file, 2000, plan_for(file, 2000));
      }
    }
    // and inside the signature's blobs
    for (std::size_t at = 0; at + 4 <= sample.size() && at < 13000; at += at < 12000 ? 599 : 4) {
      for (const std::uint64_t v : hostile) {
        bytes file = sample;
        put_be(file, at, v, 4);
        (void)applied(file, 2000, plan_for(file, 2000));
      }
    }
  }
}

// The same for a ZIP archive, whose headers are everywhere in it: every
// truncation, and hostile words at every aligned place.
TEST(ContainerTest, MalformedZipNeverLeavesTheFile) {
  const bytes zip = make_zip({{"a.bin", noise(1900, 1)},
                              {"b.bin", testing::with_placeholder(noise(1200, 2), 200)},
                              {"c", noise(10, 3), 0, true}});
  const std::size_t field_at = zip.find(testing::PLACEHOLDER);
  ASSERT_EQ(plan_for(zip, field_at).status, container_status::fixed);
  const std::uint64_t hostile[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffff0};
  for (std::size_t cut = field_at + STAMP_FIELD_SIZE; cut <= zip.size(); ++cut)
    (void)applied(zip.substr(0, cut), field_at, plan_for(zip.substr(0, cut), field_at));
  for (std::size_t at = 0; at + 4 <= zip.size(); at += 2) {
    if (at + 4 > field_at && at < field_at + STAMP_FIELD_SIZE) continue;
    for (const std::uint64_t v : hostile) {
      bytes file = zip;
      put_le(file, at, v, 4);
      (void)applied(file, field_at, plan_for(file, field_at));
    }
  }
  // Found by the fuzzer: a ZIP64 locator that names an end record past
  // 2^63, with no end record where it says, so that the one just before
  // the locator would put the archive's start before the file's.
  const bytes locator_past_the_start(
      "\x00\x50\x4b\x03\x04\x0a\x00\x00\x08\x00\x00\x00\xee\x88\x98\x5d\x6e\x7e\x60\x21\x09\x06\x00\x00"
      "\x00\x06\x00\x00\x00\x05\x00\x18\x00\x00\x00\x00\x5b\x5b\x5b\x5b\x5b\x5b\x5b\x5b\x5b\x5b\x5b\x00"
      "\x61\x2e\x74\x78\x00\x00\x63\x6c\x65\x63\x35\x00\x00\x00\x63\x6c\x65\x63\x8e\x4e\x3e\x66\x9d\xbe"
      "\x7b\x29\xcc\xea\x92\xb5\xb9\xda\x2c\x02\x02\x22\x02\x02\x02\x02\x42\x02\x02\x02\x02\x01\x00\x00"
      "\x00\x00\x00\x00\x00\x66\x9d\x7b\x29\xcc\xea\x92\xb5\xb9\xda\x2c\xf2\x1c\x35\x14\xe6\x88\x76\xe7"
      "\xc1\xb3\x4e\x02\x02\x02\x02\x5b\x02\x02\x02\x74\x55\x54\x05\x00\x50\x4b\x06\x07\x6b\x75\x78\x0b"
      "\x24\x00\x00\x00\x00\x00\x00\x80\x00\x00\x00\x00\x50\x4b\x05\x06\x00\x00\x00\x00\x02\x00\x02\x00"
      "\x96\x00\x00\x00\xcb\x00\x00\x00\x00\x00",
      178);
  EXPECT_EQ(plan_for(locator_past_the_start, 23).status, container_status::plain);
}

// The same for a FIT image, a cabinet, a PNG and a cpio archive: every
// truncation, and hostile words, big- and little-endian, at every aligned
// place.
TEST(ContainerTest, MalformedImagesAndArchivesNeverLeaveTheFile) {
  std::size_t data_at = 0;
  std::vector<std::size_t> blocks;
  fit_options external;
  external.external = true;
  external.hashes = {{"crc32", 4}, {"sha512", 64}};
  const bytes samples[] = {make_fit({}, &data_at), make_fit(external, &data_at), make_cab({}, &blocks),
                           make_png("tEXt"), make_cpio("head " + testing::PLACEHOLDER + " tail\n")};
  const std::uint64_t hostile[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffff0};
  for (const bytes& sample : samples) {
    const std::size_t field_at = sample.find(testing::PLACEHOLDER);
    ASSERT_EQ(plan_for(sample, field_at).status, container_status::fixed);
    for (std::size_t cut = field_at + STAMP_FIELD_SIZE; cut <= sample.size(); ++cut)
      (void)applied(sample.substr(0, cut), field_at, plan_for(sample.substr(0, cut), field_at));
    for (std::size_t at = 0; at + 4 <= sample.size(); at += 4) {
      if (at + 4 > field_at && at < field_at + STAMP_FIELD_SIZE) continue;
      for (const std::uint64_t v : hostile) {
        bytes file = sample;
        put_be(file, at, v, 4);
        (void)applied(file, field_at, plan_for(file, field_at));
        put_le(file, at, v, 4);
        (void)applied(file, field_at, plan_for(file, field_at));
      }
    }
  }
}

// The fuzzer's seeds each reach a fix-up, so that fuzzing starts from
// inputs that get past every header check.
TEST(ContainerTest, FuzzSeedsReachTheFixUps) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(STAMPTAG_CONTAINER_CORPUS)) {
    SCOPED_TRACE(entry.path().string());
    const bytes input = testing::read_file(entry.path());
    ASSERT_GT(input.size(), 4 + STAMP_FIELD_SIZE);
    const std::size_t at = get_le32(input, 0);
    const bytes file = input.substr(4);
    ASSERT_EQ(file.substr(at, STAMP_FIELD_SIZE), testing::PLACEHOLDER);
    const container_plan plan = plan_for(file, at);
    EXPECT_EQ(plan.status, container_status::fixed);
    ++seeds;
  }
  EXPECT_GE(seeds, 5) << "seeds missing from " STAMPTAG_CONTAINER_CORPUS;
}

}  // namespace
}  // namespace stamptag
