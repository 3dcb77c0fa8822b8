// The message digests that code signatures hash pages with: SHA-1,
// SHA-256 and SHA-384, as FIPS 180-4 defines them. Pure: no I/O, no
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stamptag {

enum class digest_kind { sha1, sha256, sha384 };

// The longest digest below, in bytes (SHA-384).
inline constexpr std::size_t MAX_DIGEST_SIZE = 48;

// Bytes of |kind|'s digest: 20, 32 or 48.
std::size_t digest_size(digest_kind kind);

// Writes the digest of |data|[0, size) under |kind| to |out|, which holds
// digest_size(kind) bytes.
void compute_digest(digest_kind kind, const unsigned char* data, std::size_t size,
                    unsigned char* out);

}  // namespace stamptag
