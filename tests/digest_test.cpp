/*
 * Checks the MD5, SHA-1 and SHA-2 digests in three ways: against published values, against the
 * same message fed in two pieces, and with the CPU's extensions against portable code. The tests
 * compare digests as hex text from hex_digest or as raw bytes, and take messages from tail_message
 * or a generator where equal bytes would hide a misplaced read. The choice made through
 * use_cpu_extensions outlasts the call and governs the digests computed after it. A test that
 * turns the extensions off therefore has to turn them on again before it ends.
 */
#include "digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace stamptag {
namespace {

std::string hex_digest(digest_kind kind, const std::string& data) {
  // Sized for the longest digest, so one buffer serves every kind; the loop below reads only the
  // bytes this kind has.
  unsigned char out[MAX_DIGEST_SIZE];
  compute_digest(kind, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  std::string hex;
  for (std::size_t i = 0; i < digest_size(kind); ++i) {
    // Two digits and the terminating null. The zero padding matters: byte 0x0a has to give "0a",
    // or the text would come out short.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

// Bytes (7i + 3) mod 256: no two alike within any 256.
std::string tail_message(std::size_t size) {
  std::string m(size, '\0');
  // As 7 is odd, the values repeat only after 256 steps: i = 36 gives 255, and i = 37 gives 262,
  // which wraps to 6.
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>((i * 7 + 3) % 256);
  return m;
}

// FIPS 180-4's examples, and messages that end on and around the padding's
// block boundaries (55, 56, 64, 111, 112 and 128 bytes).
TEST(DigestTest, MatchesTheStandardsExamples) {
  // 112 bytes: with the 0x80 byte and the 16-byte length, the padding no longer fits in one
  // 128-byte block and fills a second.
  const std::string two_block =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  // The lengths follow from the padding. With 64-byte blocks, 55 bytes + 1 + an 8-byte length fill
  // one block exactly, and 56 bytes need another; with 128-byte blocks and a 16-byte length, the
  // same edge lies between 111 and 112.
  const struct {
    digest_kind kind;
    std::string data;
    const char* hex;
  } cases[] = {
      {digest_kind::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {digest_kind::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {digest_kind::sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {digest_kind::sha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {digest_kind::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {digest_kind::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {digest_kind::sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {digest_kind::sha256, std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {digest_kind::sha256, std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {digest_kind::sha256, std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {digest_kind::sha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {digest_kind::sha384, "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {digest_kind::sha384, two_block,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {digest_kind::sha384, std::string(111, 'a'),
       "3c37955051cb5c3026f94d551d5b5e2ac38d572ae4e07172085fed81f8466b8f90dc23a8ffcdea0b8d8e58e8fdacc80a"},
      {digest_kind::sha384, std::string(112, 'a'),
       "187d4e07cb306103c69967bf544d0dfbe9042577599c73c330abc0cb64c61236d5ed565ee19119d8c31779a38f791fcd"},
      {digest_kind::sha1, std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {digest_kind::sha384, std::string(1000000, 'a'),
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
      // Whole blocks, then a tail of bytes that differ from each other, so
      // that a tail taken from the wrong place shows (Python's hashlib).
      {digest_kind::sha1, tail_message(64 * 2 + 37), "d7839fa8e26208667e340a96d9d64bc74fbfa4b4"},
      {digest_kind::sha256, tail_message(64 * 2 + 37),
       "86cf75d49f20535490203106c5608ca48c28379918584a4c662d089dbb09e355"},
      {digest_kind::sha384, tail_message(128 * 2 + 77),
       "bda9be4c04f1328457308afdce30c349d9e1ee1a2111413259be1cf44c21dabbf647031f5c00bea61f31b06bfc234673"},
      // RFC 1321's examples, and FIPS 180-4's for SHA-512; the long and
      // tail messages' values from Python's hashlib.
      {digest_kind::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {digest_kind::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {digest_kind::md5, std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {digest_kind::md5, std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
      {digest_kind::md5, tail_message(64 * 2 + 37), "6de817bab3ee282f7be51ac2e335b18e"},
      {digest_kind::sha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {digest_kind::sha512, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {digest_kind::sha512, std::string(112, 'a'),
       "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
      {digest_kind::sha512, std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
      {digest_kind::sha512, tail_message(128 * 2 + 77),
       "2bf8204794931d5b2dc10c2f53aafc778fb19cf4f8a662b0d204185984fb8dd0ffefb4c8ba83c42880b4fffae92ce2c417912de6219650e2264606d08d3e1353"},
  };
  // Both ways: on the CPU's extensions (SHA-1 and SHA-256 on the SHA
  // extensions, SHA-384 and SHA-512 on AVX-512, where it has them) and in
  // portable code.
  for (const bool extensions : {true, false}) {
    const cpu_paths paths = use_cpu_extensions(extensions);
    if (extensions) {
      if (!paths.sha_extensions) std::printf("no SHA extensions on this CPU: SHA-1 and SHA-256 checked in portable code only\n");
      if (!paths.sha512_vector) std::printf("no AVX-512 on this CPU: SHA-384 and SHA-512 checked in portable code only\n");
      // With neither extension this pass would only repeat the portable one. With just one of them
      // the whole table still runs, and the other kinds go through portable code.
      if (!paths.sha_extensions && !paths.sha512_vector) continue;
    }
    SCOPED_TRACE(extensions ? "CPU extensions" : "portable");
    for (const auto& c : cases) {
      // Long messages are cut to 20 characters and their size, so that a failure on a million
      // bytes stays readable.
      SCOPED_TRACE(c.data.size() > 80 ? c.data.substr(0, 20) + "... (" + std::to_string(c.data.size()) + ")"
                                      : c.data);
      EXPECT_EQ(hex_digest(c.kind, c.data), c.hex);
    }
  }
  // The last pass left the extensions off, which would carry over to later tests in this process.
  use_cpu_extensions(true);
}

// Fed in two pieces, split at every place around the block boundaries, a
// message has the digest it has whole.
TEST(DigestTest, PiecesGiveTheWholeMessagesDigest) {
  // 389 bytes: three 128-byte blocks or six 64-byte ones, then a tail of 5, so splits fall before,
  // on and after block ends for either size.
  const std::string message = tail_message(3 * 128 + 5);
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  for (const digest_kind kind : {digest_kind::md5, digest_kind::sha1, digest_kind::sha256,
                                 digest_kind::sha384, digest_kind::sha512}) {
    unsigned char whole[MAX_DIGEST_SIZE];
    compute_digest(kind, bytes, message.size(), whole);
    // Both ends are included, so an empty first piece and an empty second piece must leave the
    // digest unchanged too.
    for (std::size_t split = 0; split <= message.size(); ++split) {
      // A fresh state for each split, so that nothing carries over from the previous one.
      digest_state state;
      digest_begin(kind, &state);
      digest_update(&state, bytes, split);
      digest_update(&state, bytes + split, message.size() - split);
      unsigned char pieces[MAX_DIGEST_SIZE];
      digest_end(&state, pieces);
      // Only the first digest_size(kind) bytes belong to the digest; the rest of either buffer has
      // no meaning here.
      ASSERT_EQ(std::string(reinterpret_cast<char*>(pieces), digest_size(kind)),
                std::string(reinterpret_cast<char*>(whole), digest_size(kind)))
          << "kind " << static_cast<int>(kind) << ", split at " << split;
    }
  }
}

// The CPU's extensions give the portable code's digest of every length
// of changing bytes over several blocks: the vector schedule's window
// reads each word from its own place, which equal bytes would not show.
TEST(DigestTest, ExtensionsAgreeWithPortableCode) {
  const cpu_paths paths = use_cpu_extensions(true);
  // Without either extension both sides would be portable code, and the comparison would prove
  // nothing.
  if (!paths.sha_extensions && !paths.sha512_vector) GTEST_SKIP() << "neither SHA extensions nor AVX-512 on this CPU";
  std::string message(5 * 128 + 1, '\0');
  // A fixed seed gives the same message on every run. It must not be zero, as the shifts and XORs
  // below would then yield zeros for ever.
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (char& c : message) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  // MD5 is left out, as neither of the two paths asked about above serves it.
  for (const digest_kind kind : {digest_kind::sha1, digest_kind::sha256, digest_kind::sha384, digest_kind::sha512}) {
    for (std::size_t size = 0; size <= message.size(); ++size) {
      const std::string m = message.substr(0, size);
      use_cpu_extensions(false);
      const std::string portable = hex_digest(kind, m);
      // Turned on before the assertion, which leaves the test at the first mismatch: the
      // extensions are then on again however the test ends.
      use_cpu_extensions(true);
      ASSERT_EQ(hex_digest(kind, m), portable) << "kind " << static_cast<int>(kind) << ", " << size << " bytes";
    }
  }
}

}  // namespace
}  // namespace stamptag
