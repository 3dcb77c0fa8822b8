// A U-Boot FIT image: a flattened device tree (magic 0xd00dfeed) whose
// /images/<image> nodes hold each image's bytes, in a "data" property or
// outside the tree (external data: "data-size" bytes at "data-position"
// in the file, or at "data-offset" past the tree, whose size is rounded
// up to 4), and whose hash-N subnodes hold the hash of those bytes: "algo"
// one of crc32, crc16-ccitt, md5, sha1, sha256, sha384 or sha512, "value"
// the digest (the CRCs big-endian), as mkimage writes them. A field in an
// image's bytes gets every one of that image's hash values computed anew.
// A FIT with a signature-N node is refused: a key signs image bytes or
// the configurations' hashes.
//
// The tree is walked token by token through the reader; a tree that
// cannot be walked, or a hash this code cannot redo, is refused rather
// than left stale.

#include <cstring>

#include "container_formats.hpp"
#include "container_read.hpp"
#include "crc32.hpp"
#include "digest.hpp"

namespace stamptag {

using namespace container_read;

namespace {

constexpr std::uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr std::size_t FDT_HEADER = 40;
constexpr std::uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
// Deeper than any FIT's tree: /images/<image>/hash-1 is 3.
constexpr int MAX_DEPTH = 32;
constexpr std::size_t MAX_NAME = 64;  // longer names are never the ones looked for

enum class hash_algo { crc32, crc16_ccitt, digest, unknown };

struct hash_node {
  hash_algo algo;
  digest_kind kind;        // for digest
  std::int64_t value_at;   // -1: no value property
  std::uint32_t value_size;
};

// An image node as the walk sees it: where its bytes are, and its hashes.
struct image_node {
  std::int64_t data_at, data_size;  // embedded; -1 when none
  std::int64_t external_offset, external_position, external_size;  // -1 when absent
  std::size_t hashes;
  hash_node hash[MAX_EXTRA_WRITES];
  bool too_many;
  bool compressed;  // a "compression" other than "none": the bytes are not the image
};

// The walk reads the tree in small pieces (tokens, names, short values):
// through a cache of one block each for the structure and the strings, so
// that a tree of a few KiB costs a read or two, not one per token.
constexpr std::size_t CACHE_BLOCK = 4096;

struct block_cache {
  const file_reader& file;
  bool* failed;
  std::int64_t at = -1;
  std::size_t size = 0;
  unsigned char bytes[CACHE_BLOCK];

  // read_exact, through the cache, for |n| up to CACHE_BLOCK.
  bool read(std::int64_t from, unsigned char* out, std::size_t n) {
    if (at < 0 || from < at || from + static_cast<std::int64_t>(n) > at + static_cast<std::int64_t>(size)) {
      if (from < 0 || from > file.size) return false;
      const std::int64_t left = file.size - from;
      size = left < static_cast<std::int64_t>(CACHE_BLOCK) ? static_cast<std::size_t>(left) : CACHE_BLOCK;
      at = -1;
      if (!read_exact(file, from, bytes, size, failed)) return false;
      at = from;
    }
    if (from + static_cast<std::int64_t>(n) > at + static_cast<std::int64_t>(size)) return false;
    std::memcpy(out, bytes + (from - at), n);
    return true;
  }
};

struct walk {
  const file_reader& file;
  std::int64_t struct_at, struct_end, strings_at, strings_end;
  bool failed;
  block_cache tree, names;
};

// The NUL-terminated string at |at| (at most MAX_NAME - 1 bytes read) in
// |out|; false when none ends before |end|.
bool read_name(block_cache& cache, std::int64_t at, std::int64_t end, char (&out)[MAX_NAME], std::size_t* length) {
  const std::int64_t left = end - at;
  if (left <= 0) return false;
  const std::size_t n = left < static_cast<std::int64_t>(MAX_NAME) ? static_cast<std::size_t>(left) : MAX_NAME;
  unsigned char bytes[MAX_NAME];
  if (!cache.read(at, bytes, n)) return false;
  const void* nul = std::memchr(bytes, 0, n);
  if (nul == nullptr) {
    out[0] = '\0';
    *length = MAX_NAME;  // longer than any name looked for
    return true;
  }
  *length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes);
  std::memcpy(out, bytes, *length + 1);
  return true;
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

hash_algo algo_named(const char* name, digest_kind* kind) {
  const struct {
    const char* name;
    digest_kind kind;
  } digests[] = {{"md5", digest_kind::md5},       {"sha1", digest_kind::sha1},
                 {"sha256", digest_kind::sha256}, {"sha384", digest_kind::sha384},
                 {"sha512", digest_kind::sha512}};
  if (std::strcmp(name, "crc32") == 0) return hash_algo::crc32;
  if (std::strcmp(name, "crc16-ccitt") == 0) return hash_algo::crc16_ccitt;
  for (const auto& d : digests) {
    if (std::strcmp(name, d.name) == 0) {
      *kind = d.kind;
      return hash_algo::digest;
    }
  }
  return hash_algo::unknown;
}

std::uint32_t value_size_of(const hash_node& h) {
  switch (h.algo) {
    case hash_algo::crc32: return 4;
    case hash_algo::crc16_ccitt: return 2;
    case hash_algo::digest: return static_cast<std::uint32_t>(digest_size(h.kind));
    case hash_algo::unknown: return 0;
  }
  return 0;
}

// CRC-16/XMODEM (polynomial 0x1021, initial 0, unreflected), which U-Boot
// calls crc16-ccitt.
std::uint32_t crc16_ccitt(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= std::uint32_t{data[i]} << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) != 0 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

// The image's bytes in the file: false when it has none, or they lie
// outside the file.
bool image_bytes(const image_node& image, std::int64_t tree_size, std::int64_t file_size,
                 std::int64_t* at, std::int64_t* size) {
  // External data first, as U-Boot and dumpimage take it where an image
  // says both.
  if (image.external_size >= 0 && image.external_position >= 0) {
    *at = image.external_position;
    *size = image.external_size;
  } else if (image.external_size >= 0 && image.external_offset >= 0) {
    *at = ((tree_size + 3) & ~std::int64_t{3}) + image.external_offset;
    *size = image.external_size;
  } else if (image.data_at >= 0) {
    *at = image.data_at;
    *size = image.data_size;
  } else {
    return false;
  }
  return *at <= file_size && *size <= file_size - *at;
}

// The writes that keep |image|'s hashes right, its bytes at [at, at +
// size) holding the field at |field_offset|. Reads the bytes once.
container_plan plan_image(const file_reader& file, const image_node& image, std::int64_t at,
                          std::int64_t size, std::int64_t field_offset, const unsigned char* old_field,
                          const unsigned char* new_field, container_scratch* scratch) {
  // Too many hashes to write, or bytes that a compressor wrote: the stamp
  // would corrupt the stream, whatever its hashes.
  // So would an archive's CRC, where the image is a ZIP archive.
  if (image.too_many || image.compressed || holds_archive(file, at, size, field_offset, old_field, new_field))
    return refused(container_status::unsupported);
  container_plan plan{container_status::fixed, 0, {}};
  const bool compute = scratch != nullptr;
  bool failed = false;
  std::uint32_t crc16[MAX_EXTRA_WRITES] = {};
  digest_state states[MAX_EXTRA_WRITES];
  bool read_needed = false;
  for (std::size_t i = 0; i < image.hashes; ++i) {
    const hash_node& h = image.hash[i];
    if (h.value_at < 0) continue;  // no value yet: nothing to keep right
    if (h.algo == hash_algo::unknown || h.value_size != value_size_of(h) ||
        overlaps(h.value_at, h.value_size, field_offset, FIELD) || overlaps(h.value_at, h.value_size, at, size))
      return refused(container_status::unsupported);
    extra_write& w = plan.writes[plan.count++];
    w.offset = h.value_at;
    w.size = h.value_size;
    if (!read_exact(file, h.value_at, w.old_bytes, h.value_size, &failed))
      return refused(failed ? container_status::read_error : container_status::unsupported);
    if (h.algo == hash_algo::digest) digest_begin(h.kind, &states[i]);
    read_needed = read_needed || h.algo != hash_algo::crc32;
  }
  if (!compute) return container_plan{container_status::fixed, 0, {}};  // the status alone
  // The image's bytes as they will read, in pieces of the scratch page.
  for (std::int64_t done = 0; read_needed && done < size;) {
    const std::int64_t left = size - done;
    const std::size_t n = left < static_cast<std::int64_t>(MAX_CODE_PAGE) ? static_cast<std::size_t>(left) : MAX_CODE_PAGE;
    if (!read_exact(file, at + done, scratch->page, n, &failed))
      return refused(failed ? container_status::read_error : container_status::unsupported);
    for (std::int64_t i = 0; i < FIELD; ++i) {
      const std::int64_t in_piece = field_offset + i - (at + done);
      if (in_piece >= 0 && in_piece < static_cast<std::int64_t>(n)) scratch->page[in_piece] = new_field[i];
    }
    for (std::size_t i = 0; i < image.hashes; ++i) {
      const hash_node& h = image.hash[i];
      if (h.value_at < 0) continue;
      if (h.algo == hash_algo::crc16_ccitt) crc16[i] = crc16_ccitt(crc16[i], scratch->page, n);
      if (h.algo == hash_algo::digest) digest_update(&states[i], scratch->page, n);
    }
    done += static_cast<std::int64_t>(n);
  }
  std::size_t write = 0;
  for (std::size_t i = 0; i < image.hashes; ++i) {
    const hash_node& h = image.hash[i];
    if (h.value_at < 0) continue;
    extra_write& w = plan.writes[write++];
    switch (h.algo) {
      case hash_algo::crc32:
        put_be32(w.bytes, updated_crc32(be32(w.old_bytes), old_field, new_field, STAMP_FIELD_SIZE,
                                        static_cast<std::uint64_t>(at + size - field_offset - FIELD)));
        break;
      case hash_algo::crc16_ccitt:
        w.bytes[0] = static_cast<unsigned char>(crc16[i] >> 8);
        w.bytes[1] = static_cast<unsigned char>(crc16[i]);
        break;
      case hash_algo::digest: digest_end(&states[i], w.bytes); break;
      case hash_algo::unknown: break;
    }
  }
  return plan;
}

}  // namespace

bool plan_fit(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
              const unsigned char* new_field, container_scratch* scratch, container_plan* plan) {
  if (file.size < static_cast<std::int64_t>(FDT_HEADER)) return false;
  bool failed = false;
  unsigned char header[FDT_HEADER];
  if (!read_exact(file, 0, header, sizeof header, &failed)) return not_known(failed, plan);
  if (be32(header) != FDT_MAGIC) return false;
  const std::int64_t total = be32(header + 4), struct_at = be32(header + 8), strings_at = be32(header + 12);
  const std::uint32_t version = be32(header + 20);
  const std::int64_t strings_size = be32(header + 32);
  std::int64_t struct_size = be32(header + 36);
  if (version < 17) struct_size = total - struct_at;  // no size before version 17
  // Not a tree that can be read: not a device tree at all.
  if (total > file.size || struct_at > total || struct_size > total - struct_at || strings_at > total ||
      strings_size > total - strings_at)
    return false;
  walk w{file, struct_at, struct_at + struct_size, strings_at, strings_at + strings_size, false,
         block_cache{file, &w.failed, -1, 0, {}}, block_cache{file, &w.failed, -1, 0, {}}};
  const auto give_up = [&w, plan] {
    *plan = refused(w.failed ? container_status::read_error : container_status::unsupported);
    return true;
  };
  // The kind of each open node: 0 anything, 1 /images, 2 an image, 3 an
  // image's hash node, 4 /configurations, 5 a configuration, 6 an image's
  // or a configuration's signature node.
  int kinds[MAX_DEPTH];
  int depth = 0;
  bool signed_tree = false, field_in_image = false, ended = false;
  image_node image{};
  hash_node hash{};
  container_plan result = plain();
  for (std::int64_t at = w.struct_at; !ended;) {
    unsigned char token_bytes[12];
    if (at + 4 > w.struct_end || !w.tree.read(at, token_bytes, 4)) return give_up();
    const std::uint32_t token = be32(token_bytes);
    at += 4;
    switch (token) {
      case FDT_BEGIN_NODE: {
        char name[MAX_NAME];
        std::size_t length = 0;
        if (depth == MAX_DEPTH || !read_name(w.tree, at, w.struct_end, name, &length)) return give_up();
        if (length == MAX_NAME) {  // longer than a name looked for: find its end
          std::int64_t end = at + static_cast<std::int64_t>(MAX_NAME);
          for (;; end += static_cast<std::int64_t>(MAX_NAME)) {
            char rest[MAX_NAME];
            std::size_t more = 0;
            if (!read_name(w.tree, end, w.struct_end, rest, &more)) return give_up();
            if (more < MAX_NAME) {
              end += static_cast<std::int64_t>(more);
              break;
            }
          }
          length = static_cast<std::size_t>(end - at);
          name[0] = '\0';
        }
        at += (static_cast<std::int64_t>(length) + 1 + 3) & ~std::int64_t{3};
        const int parent = depth == 0 ? -1 : kinds[depth - 1];
        int kind = 0;
        if (depth == 1 && std::strcmp(name, "images") == 0) kind = 1;
        if (depth == 1 && std::strcmp(name, "configurations") == 0) kind = 4;
        if (parent == 4) kind = 5;
        if (parent == 1) {
          kind = 2;
          image = image_node{-1, -1, -1, -1, -1, 0, {}, false, false};
        }
        if (parent == 2 && starts_with(name, "hash")) {
          kind = 3;
          hash = hash_node{hash_algo::unknown, digest_kind::sha1, -1, 0};
        }
        // An image's or a configuration's signature node; an image or a
        // configuration that is merely named so is none.
        // Signed once it holds a value: mkimage -f writes the node empty,
        // for mkimage -F -k to sign after the stamp.
        if ((parent == 2 || parent == 5) && starts_with(name, "signature")) kind = 6;
        kinds[depth++] = kind;
        break;
      }
      case FDT_END_NODE: {
        if (depth == 0) return give_up();
        const int kind = kinds[--depth];
        if (kind == 3) {
          if (image.hashes == MAX_EXTRA_WRITES) image.too_many = true;
          else image.hash[image.hashes++] = hash;
        }
        if (kind == 2) {
          std::int64_t data = 0, size = 0;
          if (image_bytes(image, total, file.size, &data, &size) && overlaps(field_offset, FIELD, data, size)) {
            field_in_image = true;
            // Across the bytes' edge: no hash can be kept right for both.
            if (field_offset < data || field_offset + FIELD > data + size) {
              result = refused(container_status::unsupported);
            } else if (result.status == container_status::plain) {
              result = plan_image(file, image, data, size, field_offset, old_field, new_field, scratch);
            } else if (result.status == container_status::fixed) {
              result = refused(container_status::unsupported);  // two images over the field
            }
          }
        }
        if (depth == 0) ended = true;
        break;
      }
      case FDT_PROP: {
        if (at + 8 > w.struct_end || !w.tree.read(at, token_bytes + 4, 8)) return give_up();
        const std::int64_t length = be32(token_bytes + 4), name_offset = be32(token_bytes + 8);
        const std::int64_t value_at = at + 8;
        if (length > w.struct_end - value_at || name_offset >= strings_size) return give_up();
        at = value_at + ((length + 3) & ~std::int64_t{3});
        if (depth == 0) return give_up();
        const int kind = kinds[depth - 1];
        if (kind != 2 && kind != 3 && kind != 6) break;
        char name[MAX_NAME];
        std::size_t name_length = 0;
        if (!read_name(w.names, w.strings_at + name_offset, w.strings_end, name, &name_length)) return give_up();
        unsigned char value[MAX_NAME] = {};
        const bool small = length < static_cast<std::int64_t>(MAX_NAME);
        if (small && !w.tree.read(value_at, value, static_cast<std::size_t>(length)))
          return give_up();
        if (kind == 6) {
          if (std::strcmp(name, "value") == 0) signed_tree = true;
        } else if (kind == 2) {
          if (std::strcmp(name, "data") == 0) {
            image.data_at = value_at;
            image.data_size = length;
          }
          const bool word = length == 4;
          if (word && std::strcmp(name, "data-size") == 0) image.external_size = be32(value);
          if (word && std::strcmp(name, "data-offset") == 0) image.external_offset = be32(value);
          if (word && std::strcmp(name, "data-position") == 0) image.external_position = be32(value);
          if (std::strcmp(name, "compression") == 0)
            image.compressed = !small || std::strcmp(reinterpret_cast<const char*>(value), "none") != 0;
        } else {
          if (std::strcmp(name, "algo") == 0)
            hash.algo = small ? algo_named(reinterpret_cast<const char*>(value), &hash.kind) : hash_algo::unknown;
          if (std::strcmp(name, "value") == 0) {
            hash.value_at = value_at;
            hash.value_size = static_cast<std::uint32_t>(length);
          }
        }
        break;
      }
      case FDT_NOP: break;
      case FDT_END: ended = true; break;
      default: return give_up();
    }
  }
  if (signed_tree && (field_in_image || field_offset < total)) {
    *plan = refused(container_status::signed_file);
    return true;
  }
  *plan = result;
  return true;
}

}  // namespace stamptag
