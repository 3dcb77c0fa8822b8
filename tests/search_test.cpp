#include "search.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "field.hpp"
#include "test_util.hpp"

namespace stamptag {
namespace {

using testing::PLACEHOLDER;

// The reference the tests trust: every position, compared in full.
std::size_t naive_find(const std::string& s) {
  if (s.size() < STAMP_FIELD_SIZE) return NOT_FOUND;
  for (std::size_t i = 0; i + STAMP_FIELD_SIZE <= s.size(); ++i)
    if (std::memcmp(s.data() + i, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE) == 0)
      return i;
  return NOT_FOUND;
}

using named_search = search_variant;

// Every variant this CPU can run, plus the dispatcher.
std::vector<named_search> searches() {
  std::vector<named_search> v = runnable_variants();
  v.push_back({"find_field", find_field});
  return v;
}

std::size_t run(const named_search& s, const std::string& hay) {
  // A copy of exactly the haystack's size, so a read past the end shows
  // up under the address sanitizer.
  std::vector<unsigned char> exact(hay.begin(), hay.end());
  return s.fn(exact.data(), exact.size());
}

// The same haystack at address |misalign| past a 64-byte boundary.
std::size_t run_at(const named_search& s, const std::string& hay, std::size_t misalign) {
  std::vector<unsigned char> storage(hay.size() + 128);
  const auto base = reinterpret_cast<std::uintptr_t>(storage.data());
  unsigned char* p = storage.data() + ((64 - base % 64) % 64) + misalign;
  std::memcpy(p, hay.data(), hay.size());
  return s.fn(p, hay.size());
}

std::string near_miss(std::size_t i, unsigned char flip) {
  std::string s = PLACEHOLDER;
  s[i] = static_cast<char>(s[i] ^ flip);
  return s;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Placeholders at |first| and |second| of a 120-byte buffer.
std::string with_two(std::size_t first, std::size_t second) {
  std::string s(120, '.');
  s.replace(first, STAMP_FIELD_SIZE, PLACEHOLDER);
  s.replace(second, STAMP_FIELD_SIZE, PLACEHOLDER);
  return s;
}

struct layout {
  const char* what;
  std::string hay;
  std::size_t expected;
};

std::vector<layout> layouts() {
  const std::string pad(100, '.');
  std::vector<layout> v = {
      // nothing to search
      {"empty", "", NOT_FOUND},
      // one byte short of a field
      {"27 bytes", PLACEHOLDER.substr(0, 27), NOT_FOUND},
      // the file is the field
      {"exactly the placeholder", PLACEHOLDER, 0},
      // at the very start of a longer buffer
      {"offset 0", PLACEHOLDER + pad, 0},
      // its 'C','O' at the last two bytes of a 28-byte window
      {"offset 26", std::string(26, '.') + PLACEHOLDER + pad, 26},
      // its 'C' on the last byte of a 28-byte window
      {"offset 27", std::string(27, '.') + PLACEHOLDER + pad, 27},
      // one window and two bytes in
      {"offset 30", std::string(30, '.') + PLACEHOLDER + pad, 30},
      // its last byte is the buffer's last byte
      {"ends at the end", pad + PLACEHOLDER, 100},
      // one byte cut off the end
      {"cut short", pad + PLACEHOLDER.substr(0, 27), NOT_FOUND},
      // the lower of two is reported
      {"two placeholders", with_two(5, 60), 5},
      // overlapping starts: the 'C','O' before it is a false start
      {"false start", "COCO" + PLACEHOLDER, 4},
      // a stamped field is never found again
      {"a stamp", pad + "COMPILED ON 01/01/00 - 00:05" + pad, NOT_FOUND},
      // a stamp, then a placeholder
      {"stamp then placeholder",
       "COMPILED ON 01/01/00 - 00:05" + PLACEHOLDER, 28},
      // runs of the prefilter's bytes and of the first bytes
      {"Y run", std::string(300, 'Y') + PLACEHOLDER, 300},
      {"C run", std::string(300, 'C') + PLACEHOLDER, 300},
      {"CO run", repeat("CO", 150) + PLACEHOLDER, 300},
      {"NUL bytes", std::string(64, '\0') + PLACEHOLDER, 64},
  };
  // Every single-byte change, in case and otherwise, is passed over; the
  // real field after it is still found.
  for (std::size_t i = 0; i < STAMP_FIELD_SIZE; ++i) {
    v.push_back({"near miss", near_miss(i, 0x01) + pad, NOT_FOUND});
    if (PLACEHOLDER[i] >= 'A' && PLACEHOLDER[i] <= 'Z')
      v.push_back({"lower case", near_miss(i, 0x20) + pad, NOT_FOUND});
    v.push_back({"near miss then real", near_miss(i, 0x01) + PLACEHOLDER, 28});
  }
  return v;
}

TEST(FindFieldTest, LayoutsAtEveryAlignment) {
  for (const layout& l : layouts()) {
    ASSERT_EQ(naive_find(l.hay), l.expected) << l.what;
    // Shift the case through every alignment of a 64-byte vector pair, and
    // pad behind it so the vector loops, not only the tails, see it.
    for (std::size_t front = 0; front < 64; ++front) {
      for (const std::size_t back : {std::size_t{0}, std::size_t{1}, std::size_t{70}}) {
        const std::string hay =
            std::string(front, '.') + l.hay + std::string(back, '.');
        const std::size_t want =
            l.expected == NOT_FOUND ? NOT_FOUND : l.expected + front;
        for (const named_search& s : searches()) {
          ASSERT_EQ(run(s, hay), want)
              << l.what << ", " << s.name << ", front " << front << ", back " << back;
          // Every address alignment a 32-byte vector can meet.
          for (std::size_t misalign = 0; misalign < 32; ++misalign)
            ASSERT_EQ(run_at(s, hay, misalign), want)
                << l.what << ", " << s.name << ", front " << front << ", back " << back
                << ", address " << misalign << " past 64";
        }
      }
    }
  }
}

TEST(FindFieldTest, DispatchesToTheVectorVariantOfThisCpu) {
#if defined(__x86_64__)
  EXPECT_STREQ(find_field_variant(), cpu_has_avx512bw() ? "avx512" : cpu_has_avx2() ? "avx2" : "sse2");
#elif defined(__aarch64__)
  EXPECT_STREQ(find_field_variant(), "neon");
#else
  EXPECT_STREQ(find_field_variant(), "portable");
#endif
  // The vector variants read 16-bit words in little-endian order and are
  // built only for x86-64 and AArch64: a big-endian CPU (s390x) runs the
  // portable search, which the differential tests here then check.
  if constexpr (std::endian::native == std::endian::big) {
    EXPECT_STREQ(find_field_variant(), "portable");
  }
  std::printf("search variant: %s, on a %s-endian CPU\n", find_field_variant(),
              std::endian::native == std::endian::big ? "big" : "little");
}

// Random buffers over a small alphabet drawn from the placeholder's own
// bytes, with placeholders and near misses planted at random positions:
// every variant must agree with the reference.
TEST(FindFieldTest, VariantsAgreeWithReferenceOnRandomBuffers) {
  const std::string alphabet = "COMPILEDNYH/-: .\0\xff";
  for (const unsigned seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u}) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 200; ++round) {
      std::string hay(std::uniform_int_distribution<std::size_t>(0, 600)(rng), '.');
      for (char& ch : hay) ch = alphabet[rng() % alphabet.size()];
      const int plants = static_cast<int>(rng() % 4);
      for (int k = 0; k < plants && hay.size() >= STAMP_FIELD_SIZE; ++k) {
        const std::size_t at = rng() % (hay.size() - STAMP_FIELD_SIZE + 1);
        const std::string piece =
            rng() % 3 == 0 ? PLACEHOLDER
                           : near_miss(rng() % STAMP_FIELD_SIZE,
                                       static_cast<unsigned char>(1 + rng() % 255));
        hay.replace(at, STAMP_FIELD_SIZE, piece);
      }
      const std::size_t want = naive_find(hay);
      for (const named_search& s : searches()) {
        ASSERT_EQ(run(s, hay), want) << s.name << ", seed " << seed << ", round " << round;
        for (std::size_t misalign = 0; misalign < 32; ++misalign)
          ASSERT_EQ(run_at(s, hay, misalign), want)
              << s.name << ", seed " << seed << ", round " << round << ", address " << misalign;
      }
    }
  }
}

}  // namespace
}  // namespace stamptag
