#include "digest.hpp"

#include <cstring>

#include "cpu.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define STAMPTAG_SHA_EXTENSIONS 1
#endif

namespace stamptag {

namespace {

std::uint32_t rotr32(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
std::uint32_t rotl32(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t rotr64(std::uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t load_be64(const unsigned char* p) {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

void store_be32(unsigned char* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
}

void store_be64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
}

void sha1_block(std::uint32_t* h, const unsigned char* block) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const std::uint32_t temp = rotl32(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl32(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

constexpr std::uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void sha256_block(std::uint32_t* h, const unsigned char* block) {
  std::uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotr32(w[t - 15], 7) ^ rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotr32(w[t - 2], 17) ^ rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t v[8];
  std::memcpy(v, h, sizeof v);
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t s1 = rotr32(v[4], 6) ^ rotr32(v[4], 11) ^ rotr32(v[4], 25);
    const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const std::uint32_t t1 = v[7] + s1 + ch + K256[t] + w[t];
    const std::uint32_t s0 = rotr32(v[0], 2) ^ rotr32(v[0], 13) ^ rotr32(v[0], 22);
    const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    const std::uint32_t t2 = s0 + maj;
    for (int i = 7; i > 0; --i) v[i] = v[i - 1];
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i) h[i] += v[i];
}

constexpr std::uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// A SHA-512 round's T1, h + Σ1(e) + Ch(e, f, g) + K[t] + W[t], with the
// last two summed in |kw|, and the terms that wait on e added last; and
// Σ0(a), T2 but for Maj.
inline std::uint64_t sha512_t1(std::uint64_t e, std::uint64_t f, std::uint64_t g, std::uint64_t h, std::uint64_t kw) {
  return h + kw + (g ^ (e & (f ^ g))) + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41));
}
inline std::uint64_t sha512_sigma0(std::uint64_t a) { return rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39); }

// One SHA-512 round over the eight working variables, whose roles turn
// by one each round: eight rounds in a row come back to the start, with
// no copying between rounds.
inline void sha512_round(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& d, std::uint64_t e,
                         std::uint64_t f, std::uint64_t g, std::uint64_t& h, std::uint64_t kw) {
  const std::uint64_t t1 = sha512_t1(e, f, g, h, kw);
  d += t1;
  h = t1 + sha512_sigma0(a) + ((a & b) | (c & (a | b)));
}

void sha512_block(std::uint64_t* h, const unsigned char* block) {
  std::uint64_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = load_be64(block + 8 * t);
  for (int t = 16; t < 80; ++t) {
    const std::uint64_t s0 = rotr64(w[t - 15], 1) ^ rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
    const std::uint64_t s1 = rotr64(w[t - 2], 19) ^ rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 80; t += 8) {
    sha512_round(a, b, c, d, e, f, g, hh, K512[t] + w[t]);
    sha512_round(hh, a, b, c, d, e, f, g, K512[t + 1] + w[t + 1]);
    sha512_round(g, hh, a, b, c, d, e, f, K512[t + 2] + w[t + 2]);
    sha512_round(f, g, hh, a, b, c, d, e, K512[t + 3] + w[t + 3]);
    sha512_round(e, f, g, hh, a, b, c, d, K512[t + 4] + w[t + 4]);
    sha512_round(d, e, f, g, hh, a, b, c, K512[t + 5] + w[t + 5]);
    sha512_round(c, d, e, f, g, hh, a, b, K512[t + 6] + w[t + 6]);
    sha512_round(b, c, d, e, f, g, hh, a, K512[t + 7] + w[t + 7]);
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

#if defined(STAMPTAG_SHA_EXTENSIONS)
// SHA-256's compression with the x86 SHA extensions: four rounds per two
// instructions, the message schedule in sha256msg1/msg2. Some ten times
// the portable loop's speed, which a FIT image's hash over its whole
// payload, made twice a run, needs to cost no more than the run itself.
__attribute__((target("sha,sse4.1"))) void sha256_block_extensions(std::uint32_t* h, const unsigned char* block) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  // The state as the instructions hold it: ABEF and CDGH.
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xb1);  // CDAB
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1b);  // EFGH
  __m128i state0 = _mm_alignr_epi8(t, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, t, 0xf0);       // CDGH
  const __m128i abef = state0, cdgh = state1;
  __m128i m[4];
  for (int i = 0; i < 4; ++i)
    m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
  // Group g does rounds 4g to 4g + 3 with words m[g % 4]; it finishes the
  // next group's words (msg2, groups 3 to 14) and starts those three on
  // (msg1, groups 1 to 12).
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i current = m[g % 4];
    __m128i words = _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K256 + 4 * g)));
    state1 = _mm_sha256rnds2_epu32(state1, state0, words);
    if (g >= 3 && g <= 14) {
      const __m128i carried = _mm_alignr_epi8(current, m[(g + 3) % 4], 4);
      m[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) % 4], carried), current);
    }
    words = _mm_shuffle_epi32(words, 0x0e);
    state0 = _mm_sha256rnds2_epu32(state0, state1, words);
    if (g >= 1 && g <= 12) m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], current);
  }
  state0 = _mm_add_epi32(state0, abef);
  state1 = _mm_add_epi32(state1, cdgh);
  t = _mm_shuffle_epi32(state0, 0x1b);       // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xb1);  // DCHG
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(t, state1, 0xf0));  // DCBA
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(state1, t, 8));  // HGFE
}

// Four rounds of function |f|: the instruction takes it as an immediate,
// which a switch gives it at every optimisation level.
__attribute__((target("sha,sse4.1"))) __m128i sha1_rounds4(__m128i abcd, __m128i e, int f) {
  switch (f) {
    case 0: return _mm_sha1rnds4_epu32(abcd, e, 0);
    case 1: return _mm_sha1rnds4_epu32(abcd, e, 1);
    case 2: return _mm_sha1rnds4_epu32(abcd, e, 2);
    default: return _mm_sha1rnds4_epu32(abcd, e, 3);
  }
}

// SHA-1's compression with the SHA extensions: four rounds per
// sha1rnds4, the next four's E from sha1nexte, the schedule in
// sha1msg1/msg2.
__attribute__((target("sha,sse4.1"))) void sha1_block_extensions(std::uint32_t* h, const unsigned char* block) {
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  const __m128i abcd_saved = abcd, e_saved = e0;
  __m128i m[4];
  for (int i = 0; i < 4; ++i)
    m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
  __m128i e1;
  // Group g does rounds 4g to 4g + 3 with words m[g % 4], and carries the
  // schedule three groups ahead.
  e0 = _mm_add_epi32(e0, m[0]);
  e1 = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
#pragma GCC unroll 20
  for (int g = 1; g < 20; ++g) {
    const __m128i current = m[g % 4];
    if (g % 2 == 1) {
      e1 = _mm_sha1nexte_epu32(e1, current);
      e0 = abcd;
    } else {
      e0 = _mm_sha1nexte_epu32(e0, current);
      e1 = abcd;
    }
    if (g >= 3 && g <= 18) m[(g + 1) % 4] = _mm_sha1msg2_epu32(m[(g + 1) % 4], current);
    abcd = sha1_rounds4(abcd, g % 2 == 1 ? e1 : e0, g / 5);
    if (g >= 1 && g <= 16) m[(g + 3) % 4] = _mm_sha1msg1_epu32(m[(g + 3) % 4], current);
    if (g >= 2 && g <= 17) m[(g + 2) % 4] = _mm_xor_si128(m[(g + 2) % 4], current);
  }
  e0 = _mm_sha1nexte_epu32(e0, e_saved);
  abcd = _mm_add_epi32(abcd, abcd_saved);
  abcd = _mm_shuffle_epi32(abcd, 0x1b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abcd);
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// SHA-512's compression on AVX-512 (VL, on 128-bit registers) and BMI2.
// The message schedule runs two words at a time in vector registers, a
// window of sixteen words in eight of them, while the rounds run in
// general registers with rorx; both in one stretch of straight code, so
// that the CPU overlaps the two. Rounds and schedule in separate loops
// ran at half openssl's speed; interleaved, at some nine tenths.
// The helpers are always inlined: called, they would keep the window and
// the working variables in memory.
#define STAMPTAG_SHA512_VECTOR __attribute__((target("avx512f,avx512vl,bmi2")))
#define STAMPTAG_SHA512_VECTOR_INLINE __attribute__((target("avx512f,avx512vl,bmi2"), always_inline)) inline

// Two words of the schedule, W[t] and W[t + 1], from W[t - 16..t - 15],
// W[t - 15..t - 14], W[t - 7..t - 6] and W[t - 2..t - 1].
STAMPTAG_SHA512_VECTOR_INLINE __m128i sha512_schedule2(__m128i w16, __m128i w15, __m128i w7, __m128i w2) {
  const __m128i s0 = _mm_ternarylogic_epi64(_mm_ror_epi64(w15, 1), _mm_ror_epi64(w15, 8), _mm_srli_epi64(w15, 7), 0x96);
  const __m128i s1 = _mm_ternarylogic_epi64(_mm_ror_epi64(w2, 19), _mm_ror_epi64(w2, 61), _mm_srli_epi64(w2, 6), 0x96);
  return _mm_add_epi64(_mm_add_epi64(w16, w7), _mm_add_epi64(s0, s1));
}

// One round as sha512_round, with Maj(a, b, c) as b ^ ((a ^ b) & (b ^ c)):
// this round's a ^ b is the next round's b ^ c, carried in |bc|.
__attribute__((always_inline)) inline void sha512_round_carried(std::uint64_t a, std::uint64_t b, std::uint64_t& d, std::uint64_t e,
                                 std::uint64_t f, std::uint64_t g, std::uint64_t& h, std::uint64_t kw,
                                 std::uint64_t& bc) {
  const std::uint64_t ab = a ^ b;
  const std::uint64_t maj = b ^ (ab & bc);
  bc = ab;
  const std::uint64_t t1 = sha512_t1(e, f, g, h, kw);
  d += t1;
  h = t1 + sha512_sigma0(a) + maj;
}

// Words 2J and 2J + 1 of the sixteen to come, with their constants, into
// |kw|; with SCHEDULE, x[J] then replaced by the pair sixteen further on.
template <bool SCHEDULE, int J>
STAMPTAG_SHA512_VECTOR_INLINE void sha512_words(__m128i* x, const std::uint64_t* k, std::uint64_t* kw) {
  _mm_store_si128(reinterpret_cast<__m128i*>(kw + 2 * J),
                  _mm_add_epi64(x[J], _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 2 * J))));
  if constexpr (SCHEDULE) {
    x[J] = sha512_schedule2(x[J], _mm_alignr_epi8(x[(J + 1) % 8], x[J], 8),
                            _mm_alignr_epi8(x[(J + 5) % 8], x[(J + 4) % 8], 8), x[(J + 7) % 8]);
  }
}

// Eight rounds, from x[J] to x[J + 3]'s words: the working variables'
// roles turn by one each round, and come back to the start after eight.
template <bool SCHEDULE, int J>
STAMPTAG_SHA512_VECTOR_INLINE void sha512_eight(__m128i* x, const std::uint64_t* k, std::uint64_t* kw,
                                                std::uint64_t* r, std::uint64_t& bc) {
  std::uint64_t &a = r[0], &b = r[1], &c = r[2], &d = r[3], &e = r[4], &f = r[5], &g = r[6], &h = r[7];
  sha512_words<SCHEDULE, J>(x, k, kw);
  sha512_round_carried(a, b, d, e, f, g, h, kw[2 * J], bc);
  sha512_round_carried(h, a, c, d, e, f, g, kw[2 * J + 1], bc);
  sha512_words<SCHEDULE, J + 1>(x, k, kw);
  sha512_round_carried(g, h, b, c, d, e, f, kw[2 * J + 2], bc);
  sha512_round_carried(f, g, a, b, c, d, e, kw[2 * J + 3], bc);
  sha512_words<SCHEDULE, J + 2>(x, k, kw);
  sha512_round_carried(e, f, h, a, b, c, d, kw[2 * J + 4], bc);
  sha512_round_carried(d, e, g, h, a, b, c, kw[2 * J + 5], bc);
  sha512_words<SCHEDULE, J + 3>(x, k, kw);
  sha512_round_carried(c, d, f, g, h, a, b, kw[2 * J + 6], bc);
  sha512_round_carried(b, c, e, f, g, h, a, kw[2 * J + 7], bc);
}

// Sixteen rounds over the working variables |v| with the words in |x| and
// the constants from |k|; with SCHEDULE, each pair of words in |x| is
// replaced by the pair sixteen further on once its rounds have taken it.
// x[j] holds words 2j and 2j + 1 of the window, so after the sixteen
// rounds it does again.
template <bool SCHEDULE>
STAMPTAG_SHA512_VECTOR_INLINE void sha512_sixteen(__m128i* x, const std::uint64_t* k, std::uint64_t* v,
                                                  std::uint64_t& bc) {
  alignas(16) std::uint64_t kw[16];
  sha512_eight<SCHEDULE, 0>(x, k, kw, v, bc);
  sha512_eight<SCHEDULE, 4>(x, k, kw, v, bc);
}

STAMPTAG_SHA512_VECTOR void sha512_block_vector(std::uint64_t* h, const unsigned char* block) {
  const __m128i swap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  __m128i x[8];
  for (int j = 0; j < 8; ++j) {
    x[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * j)), swap);
  }
  std::uint64_t v[8];
  std::memcpy(v, h, sizeof v);
  std::uint64_t bc = v[1] ^ v[2];
  sha512_sixteen<true>(x, K512, v, bc);
  sha512_sixteen<true>(x, K512 + 16, v, bc);
  sha512_sixteen<true>(x, K512 + 32, v, bc);
  sha512_sixteen<true>(x, K512 + 48, v, bc);
  sha512_sixteen<false>(x, K512 + 64, v, bc);
  for (int i = 0; i < 8; ++i) h[i] += v[i];
}

// Whether the CPU's extensions are wanted: tests turn them off to check
// the portable code. What the CPU has is asked at the first digest, not
// at start-up: most runs compute none.
bool extensions_wanted = true;

bool use_sha_extensions() {
  const cpu_features& cpu = this_cpu();
  return extensions_wanted && cpu.sha && cpu.sse41;
}

bool use_sha512_vector() {
  const cpu_features& cpu = this_cpu();
  return extensions_wanted && cpu.avx512f && cpu.avx512vl && cpu.bmi2;
}
#endif

// MD5 (RFC 1321): the sines' constants; each step's shift is in md5_block.
constexpr std::uint32_t MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One MD5 step; its round's function as a template argument, so that the
// 64 steps unroll into straight code with every index and constant known.
template <int ROUND>
inline void md5_step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                     std::uint32_t k, unsigned shift) {
  std::uint32_t f;
  if constexpr (ROUND == 0) f = d ^ (b & (c ^ d));  // (b & c) | (~b & d)
  else if constexpr (ROUND == 1) f = c ^ (d & (b ^ c));  // (d & b) | (~d & c)
  else if constexpr (ROUND == 2) f = b ^ c ^ d;
  else f = c ^ (b | ~d);
  a = b + rotl32(a + f + k + word, shift);
}

void md5_block(std::uint32_t* h, const unsigned char* block) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  // Four steps at a time, the variables' roles turning with each.
#pragma GCC unroll 4
  for (unsigned i = 0; i < 16; i += 4) {
    md5_step<0>(a, b, c, d, m[i], MD5_K[i], 7);
    md5_step<0>(d, a, b, c, m[i + 1], MD5_K[i + 1], 12);
    md5_step<0>(c, d, a, b, m[i + 2], MD5_K[i + 2], 17);
    md5_step<0>(b, c, d, a, m[i + 3], MD5_K[i + 3], 22);
  }
#pragma GCC unroll 4
  for (unsigned i = 16; i < 32; i += 4) {
    md5_step<1>(a, b, c, d, m[(5 * i + 1) % 16], MD5_K[i], 5);
    md5_step<1>(d, a, b, c, m[(5 * i + 6) % 16], MD5_K[i + 1], 9);
    md5_step<1>(c, d, a, b, m[(5 * i + 11) % 16], MD5_K[i + 2], 14);
    md5_step<1>(b, c, d, a, m[(5 * i + 16) % 16], MD5_K[i + 3], 20);
  }
#pragma GCC unroll 4
  for (unsigned i = 32; i < 48; i += 4) {
    md5_step<2>(a, b, c, d, m[(3 * i + 5) % 16], MD5_K[i], 4);
    md5_step<2>(d, a, b, c, m[(3 * i + 8) % 16], MD5_K[i + 1], 11);
    md5_step<2>(c, d, a, b, m[(3 * i + 11) % 16], MD5_K[i + 2], 16);
    md5_step<2>(b, c, d, a, m[(3 * i + 14) % 16], MD5_K[i + 3], 23);
  }
#pragma GCC unroll 4
  for (unsigned i = 48; i < 64; i += 4) {
    md5_step<3>(a, b, c, d, m[(7 * i) % 16], MD5_K[i], 6);
    md5_step<3>(d, a, b, c, m[(7 * i + 7) % 16], MD5_K[i + 1], 10);
    md5_step<3>(c, d, a, b, m[(7 * i + 14) % 16], MD5_K[i + 2], 15);
    md5_step<3>(b, c, d, a, m[(7 * i + 21) % 16], MD5_K[i + 3], 21);
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

std::size_t block_size(digest_kind kind) {
  return kind == digest_kind::sha384 || kind == digest_kind::sha512 ? 128 : 64;
}

void compress(digest_state* s, const unsigned char* block) {
  switch (s->kind) {
    case digest_kind::md5: md5_block(s->h32, block); return;
    case digest_kind::sha1:
#if defined(STAMPTAG_SHA_EXTENSIONS)
      if (use_sha_extensions()) {
        sha1_block_extensions(s->h32, block);
        return;
      }
#endif
      sha1_block(s->h32, block);
      return;
    case digest_kind::sha256:
#if defined(STAMPTAG_SHA_EXTENSIONS)
      if (use_sha_extensions()) {
        sha256_block_extensions(s->h32, block);
        return;
      }
#endif
      sha256_block(s->h32, block);
      return;
    case digest_kind::sha384:
    case digest_kind::sha512:
#if defined(STAMPTAG_SHA_EXTENSIONS)
      if (use_sha512_vector()) {
        sha512_block_vector(s->h64, block);
        return;
      }
#endif
      sha512_block(s->h64, block);
      return;
  }
}

}  // namespace

std::size_t digest_size(digest_kind kind) {
  switch (kind) {
    case digest_kind::md5: return 16;
    case digest_kind::sha1: return 20;
    case digest_kind::sha256: return 32;
    case digest_kind::sha384: return 48;
    case digest_kind::sha512: return 64;
  }
  return 0;
}

cpu_paths use_cpu_extensions(bool wanted) {
#if defined(STAMPTAG_SHA_EXTENSIONS)
  extensions_wanted = wanted;
  return {use_sha_extensions(), use_sha512_vector()};
#else
  (void)wanted;
  return {false, false};
#endif
}

void digest_begin(digest_kind kind, digest_state* s) {
  static constexpr std::uint32_t MD5_H[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  static constexpr std::uint32_t SHA1_H[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  static constexpr std::uint32_t SHA256_H[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  static constexpr std::uint64_t SHA384_H[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                                0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                                0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  static constexpr std::uint64_t SHA512_H[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                                0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                                0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  *s = digest_state{};
  s->kind = kind;
  switch (kind) {
    case digest_kind::md5: std::memcpy(s->h32, MD5_H, sizeof MD5_H); break;
    case digest_kind::sha1: std::memcpy(s->h32, SHA1_H, sizeof SHA1_H); break;
    case digest_kind::sha256: std::memcpy(s->h32, SHA256_H, sizeof SHA256_H); break;
    case digest_kind::sha384: std::memcpy(s->h64, SHA384_H, sizeof SHA384_H); break;
    case digest_kind::sha512: std::memcpy(s->h64, SHA512_H, sizeof SHA512_H); break;
  }
}

void digest_update(digest_state* s, const unsigned char* data, std::size_t size) {
  const std::size_t block = block_size(s->kind);
  s->length += size;
  if (s->held > 0) {
    const std::size_t take = size < block - s->held ? size : block - s->held;
    std::memcpy(s->pending + s->held, data, take);
    data += take;
    size -= take;
    s->held += take;
    if (s->held < block) return;
    compress(s, s->pending);
    s->held = 0;
  }
  for (; size >= block; data += block, size -= block) compress(s, data);
  if (size > 0) std::memcpy(s->pending, data, size);
  s->held = size;
}

void digest_end(digest_state* s, unsigned char* out) {
  // The standard padding: a 1 bit, zeros, and the length in bits in the
  // last 8 bytes (16 for the 128-byte blocks, whose high bytes stay zero
  // below 2^61 bytes); MD5's length little-endian, the others' big.
  const std::size_t block = block_size(s->kind);
  const std::uint64_t bits = s->length * 8;
  unsigned char tail[2 * 128] = {};
  const std::size_t held = s->held;
  std::memcpy(tail, s->pending, held);
  tail[held] = 0x80;
  const std::size_t length_bytes = block == 128 ? 16 : 8;
  const std::size_t blocks = held + 1 + length_bytes <= block ? 1 : 2;
  unsigned char* const length_at = tail + blocks * block - 8;
  if (s->kind == digest_kind::md5) {
    for (int i = 0; i < 8; ++i) length_at[i] = static_cast<unsigned char>(bits >> (8 * i));
  } else {
    store_be64(length_at, bits);
  }
  for (std::size_t b = 0; b < blocks; ++b) compress(s, tail + b * block);
  switch (s->kind) {
    case digest_kind::md5:
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(s->h32[i] >> (8 * j));
      return;
    case digest_kind::sha1: for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, s->h32[i]); return;
    case digest_kind::sha256: for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, s->h32[i]); return;
    case digest_kind::sha384: for (int i = 0; i < 6; ++i) store_be64(out + 8 * i, s->h64[i]); return;
    case digest_kind::sha512: for (int i = 0; i < 8; ++i) store_be64(out + 8 * i, s->h64[i]); return;
  }
}

void compute_digest(digest_kind kind, const unsigned char* data, std::size_t size,
                    unsigned char* out) {
  digest_state s;
  digest_begin(kind, &s);
  digest_update(&s, data, size);
  digest_end(&s, out);
}

}  // namespace stamptag
