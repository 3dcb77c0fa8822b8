// What every format's planner shares: reads checked against the region's
// size, and byte-order readers and writers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../container.hpp"

namespace stamptag::container_read {

inline constexpr std::int64_t FIELD = static_cast<std::int64_t>(STAMP_FIELD_SIZE);

// Reads exactly |size| bytes at |offset|, which must lie inside the file.
// False when they do not, or the read fails (|*failed| then set).
bool read_exact(const file_reader& file, std::int64_t offset, unsigned char* out,
                std::size_t size, bool* failed);

// The offset past the NUL-terminated string at |at|, which with its NUL
// is at most |max| bytes long; -1 when none ends there (|*failed| set
// after a failed read).
std::int64_t past_string(const file_reader& file, std::int64_t at, std::int64_t max, bool* failed);

// |*crc| (a CRC-32) continued over the file's bytes [from, to), read 64 KiB
// at a time; false when a read fails (|*failed| set) or falls short.
bool crc32_of(const file_reader& file, std::int64_t from, std::int64_t to, std::uint32_t* crc, bool* failed);

inline std::uint32_t le16(const unsigned char* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
inline std::uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }
inline std::uint64_t le64(const unsigned char* p) { return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32; }
inline std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}
inline std::uint64_t be64(const unsigned char* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

// True when [a, a + a_size) and [b, b + b_size) share a byte.
inline bool overlaps(std::int64_t a, std::int64_t a_size, std::int64_t b, std::int64_t b_size) {
  return a < b + b_size && b < a + a_size;
}

inline void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_be32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// A list of |T|s (plain data) on the C heap, grown as it is added to:
// the tool's formats take no C++ containers, whose failures would bring in
// the exception machinery (and with it, statically linked, newer libc
// symbols than the tool needs). |ok| false once an allocation failed: the
// caller refuses the file.
template <typename T>
struct heap_list {
  T* data = nullptr;
  std::size_t count = 0, capacity = 0;
  bool ok = true;

  heap_list() = default;
  heap_list(const heap_list&) = delete;
  heap_list& operator=(const heap_list&) = delete;
  ~heap_list() { std::free(data); }

  // Room for |n| items, zeroed past those held.
  bool reserve(std::size_t n) {
    const std::size_t had = capacity;
    if (!reserve_unzeroed(n)) return false;
    if (n > had) std::memset(static_cast<void*>(data + had), 0, (n - had) * sizeof(T));
    return true;
  }
  // Room for |n| items, those past the ones held left as the heap gives
  // them: for a buffer that is only ever read where it was written, whose
  // pages are then touched only as far as it is (zeroing a ring of
  // 128 KiB for a stream of a few bytes would fault in all of it).
  bool reserve_unzeroed(std::size_t n) {
    if (n <= capacity) return ok;
    if (n > SIZE_MAX / sizeof(T)) return ok = false;
    void* grown = std::realloc(data, n * sizeof(T));
    if (grown == nullptr) return ok = false;
    data = static_cast<T*>(grown);
    capacity = n;
    return ok;
  }
  // |n| items, the new ones zeroed.
  bool resize(std::size_t n) {
    if (!reserve(n)) return false;
    count = n;
    return true;
  }
  bool push(const T& item) {
    if (count == capacity && !reserve(capacity < 16 ? 16 : 2 * capacity)) return false;
    data[count++] = item;
    return true;
  }
  T& operator[](std::size_t i) { return data[i]; }
  const T& operator[](std::size_t i) const { return data[i]; }
  T* begin() { return data; }
  T* end() { return data + count; }
  const T* begin() const { return data; }
  const T* end() const { return data + count; }
};

inline container_plan plain() { return container_plan{container_status::plain, 0, {}}; }
inline container_plan refused(container_status status) { return container_plan{status, 0, {}}; }

}  // namespace stamptag::container_read
