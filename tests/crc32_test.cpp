#include "crc32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace stamptag {
namespace {

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The check value of the standard, and what zlib's crc32() gives.
TEST(Crc32Test, MatchesTheStandardsCheckValues) {
  EXPECT_EQ(crc32(0, u("123456789"), 9), 0xcbf43926u);
  EXPECT_EQ(crc32(0, u(""), 0), 0u);
  EXPECT_EQ(crc32(0, u("The quick brown fox jumps over the lazy dog"), 43), 0x414fa339u);
  // In two parts, as a stream is read.
  EXPECT_EQ(crc32(crc32(0, u("12345"), 5), u("6789"), 4), 0xcbf43926u);
}

// A bit at a time, as the standard defines it: the reference for the
// table-driven loop, at every length around its 8-byte steps and every
// split of a stream.
std::uint32_t bitwise_crc32(const std::string& m) {
  std::uint32_t r = 0xffffffffu;
  for (const char c : m) {
    r ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) r = (r & 1) != 0 ? (r >> 1) ^ 0xedb88320u : r >> 1;
  }
  return ~r;
}

TEST(Crc32Test, EveryLengthAndSplitMatchesTheBitwiseDefinition) {
  std::string message(67, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 151 + 7);
  for (std::size_t length = 0; length <= message.size(); ++length) {
    const std::string m = message.substr(0, length);
    const std::uint32_t want = bitwise_crc32(m);
    for (std::size_t split = 0; split <= length; ++split)
      ASSERT_EQ(crc32(crc32(0, u(m), split), u(m) + split, length - split), want) << length << " split " << split;
  }
}

// CRC-16/XMODEM bit by bit, as its definition reads.
std::uint32_t bitwise_crc16(const std::string& m) {
  std::uint32_t crc = 0;
  for (const char c : m) {
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) != 0 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

TEST(Crc16Test, MatchesTheCheckValueAndTheBitwiseDefinition) {
  EXPECT_EQ(crc16_xmodem(0, u(std::string("123456789")), 9), 0x31c3u);
  std::string message(67, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 151 + 7);
  for (std::size_t length = 0; length <= message.size(); ++length) {
    const std::string m = message.substr(0, length);
    for (std::size_t split = 0; split <= length; ++split)
      ASSERT_EQ(crc16_xmodem(crc16_xmodem(0, u(m), split), u(m) + split, length - split), bitwise_crc16(m))
          << length << " split " << split;
  }
}

// The update against the CRC of the changed message, computed whole, for
// changes at the start, the middle and the very end of messages up to a
// few times the operator's squarings, for both CRCs.
TEST(Crc32Test, UpdateMatchesAWholeRecomputation) {
  std::string message(70000, '\0');
  std::uint32_t seed = 7;
  for (char& c : message) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  const std::string stamp = "COMPILED ON 07/04/91 - 14:05";
  const struct {
    const char* name;
    std::uint32_t (*whole)(std::uint32_t, const unsigned char*, std::size_t);
    std::uint32_t (*updated)(std::uint32_t, const unsigned char*, const unsigned char*, std::size_t, std::uint64_t);
  } crcs[] = {{"CRC-32", crc32, updated_crc32}, {"CRC-16/XMODEM", crc16_xmodem, updated_crc16_xmodem}};
  for (const auto& crc : crcs) {
    for (const std::size_t length : {std::size_t{29}, std::size_t{31}, std::size_t{4096}, std::size_t{70000}}) {
      for (const std::size_t at : {std::size_t{0}, (length - 28) / 2 + 1, length - 28}) {
        SCOPED_TRACE(std::string(crc.name) + ", " + std::to_string(length) + " bytes, the change at " +
                     std::to_string(at));
        const std::string before = message.substr(0, length);
        std::string after = before;
        after.replace(at, 28, stamp);
        const std::uint32_t updated =
            crc.updated(crc.whole(0, u(before), before.size()), u(before) + at, u(stamp), 28, length - at - 28);
        EXPECT_EQ(updated, crc.whole(0, u(after), after.size()));
      }
    }
  }
}

}  // namespace
}  // namespace stamptag
