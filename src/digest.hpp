// The message digests that code signatures and image formats hash with:
// MD5 (RFC 1321) and SHA-1, SHA-256, SHA-384 and SHA-512 (FIPS 180-4),
// whole or fed in pieces. Pure: no I/O, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stamptag {

enum class digest_kind { md5, sha1, sha256, sha384, sha512 };

// The longest digest below, in bytes (SHA-512).
inline constexpr std::size_t MAX_DIGEST_SIZE = 64;

// Bytes of |kind|'s digest: 16, 20, 32, 48 or 64.
std::size_t digest_size(digest_kind kind);

// A digest under way: the chaining values, the bytes of a block not yet
// compressed, and the length so far.
struct digest_state {
  digest_kind kind;
  std::uint32_t h32[8];  // MD5, SHA-1, SHA-256
  std::uint64_t h64[8];  // SHA-384, SHA-512
  unsigned char pending[128];
  std::size_t held;      // bytes in |pending|
  std::uint64_t length;  // bytes fed
};

// Starts a digest of |kind| in |*state|.
void digest_begin(digest_kind kind, digest_state* state);

// Feeds |data|[0, size) to the digest in |*state|.
void digest_update(digest_state* state, const unsigned char* data, std::size_t size);

// Writes the digest of every byte fed to |out|, which holds
// digest_size(kind) bytes. |*state| is spent.
void digest_end(digest_state* state, unsigned char* out);

// The code that the digests run on besides the portable: SHA-1 and
// SHA-256 on the CPU's SHA extensions, SHA-384 and SHA-512 on AVX-512.
struct cpu_paths {
  bool sha_extensions;
  bool sha512_vector;
};

// Runs the digests on every CPU extension this CPU has (the default) or
// on none, in portable code; answers which are in use after the call.
// For tests, which check both ways against the same vectors.
cpu_paths use_cpu_extensions(bool wanted);

// Writes the digest of |data|[0, size) under |kind| to |out|, which holds
// digest_size(kind) bytes.
void compute_digest(digest_kind kind, const unsigned char* data, std::size_t size,
                    unsigned char* out);

}  // namespace stamptag
