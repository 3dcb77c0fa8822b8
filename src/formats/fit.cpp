// A U-Boot FIT image: a flattened device tree (magic 0xd00dfeed) whose
// /images/<image> nodes hold each image's bytes, in a "data" property or
// outside the tree (external data: "data-size" bytes at "data-position"
// in the file, or at "data-offset" past the tree, whose size is rounded
// up to 4), and whose hash-N subnodes hold the hash of those bytes: "algo"
// one of crc32, crc16-ccitt, md5, sha1, sha256, sha384 or sha512, "value"
// the digest (the CRCs big-endian), as mkimage writes them. A field in an
// image's bytes (the formats inside them planned first: a FIT or a uImage
// as an image) gets every one of that image's hash values computed anew.
// A property given twice is taken where libfdt, and so U-Boot, finds it:
// first. Images whose bytes overlap another's, or a hash value, are
// refused.
// A FIT with a signature-N node is refused: a key signs image bytes or
// the configurations' hashes.
//
// The tree is walked token by token through the reader; a tree that
// cannot be walked, or a hash this code cannot redo, is refused rather
// than left stale.

#include <cstring>

#include "../crc32.hpp"
#include "../digest.hpp"
#include "format.hpp"
#include "read.hpp"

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

// At most this many hashes an image, and images a tree: more are refused.
constexpr std::size_t MAX_HASHES = 16;
constexpr std::size_t MAX_IMAGES = 256;

struct hash_node {
  bool algo_seen;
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
  hash_node hash[MAX_HASHES];
  bool too_many;
  bool compressed;  // a "compression" other than "none": the bytes are not the image
  bool compression_seen;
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

// The changes that keep |image|'s hashes right, its bytes at [at, at +
// size) holding changes, the formats inside them planned first. Reads the
// bytes once.
container_status plan_image(const file_reader& file, const image_node& image, std::int64_t at, std::int64_t size,
                            change_list& changes, plan_context& context) {
  // Too many hashes to write, or bytes that a compressor wrote: the stamp
  // would corrupt the stream, whatever its hashes.
  if (image.too_many || image.compressed) return container_status::unsupported;
  const piece payload{at, size};
  const container_status inner = plan_payload(file, &payload, 1, changes, context);
  if (inner != container_status::plain && inner != container_status::fixed) return inner;
  bool failed = false;
  digest_state states[MAX_HASHES];
  unsigned char old_values[MAX_HASHES][MAX_DIGEST_SIZE];
  bool read_needed = false, any = false;
  for (std::size_t i = 0; i < image.hashes; ++i) {
    const hash_node& h = image.hash[i];
    if (h.value_at < 0) continue;  // no value yet: nothing to keep right
    if (h.algo == hash_algo::unknown || h.value_size != value_size_of(h) ||
        any_change_in(changes, h.value_at, h.value_size) || overlaps(h.value_at, h.value_size, at, size))
      return container_status::unsupported;
    if (!read_exact(file, h.value_at, old_values[i], h.value_size, &failed))
      return failed ? container_status::read_error : container_status::unsupported;
    if (h.algo == hash_algo::digest) digest_begin(h.kind, &states[i]);
    read_needed = read_needed || h.algo == hash_algo::digest;
    any = true;
  }
  if (!any) return inner;
  if (!context.writes_wanted) return container_status::fixed;  // the status alone
  // The image's bytes as they will read, in pieces of the scratch page.
  unsigned char* const page = context.scratch->page;
  for (std::int64_t done = 0; read_needed && done < size;) {
    const std::int64_t left = size - done;
    const std::size_t n = left < static_cast<std::int64_t>(MAX_CODE_PAGE) ? static_cast<std::size_t>(left) : MAX_CODE_PAGE;
    if (!read_changed(file, changes, at + done, page, n, &failed))
      return failed ? container_status::read_error : container_status::unsupported;
    for (std::size_t i = 0; i < image.hashes; ++i) {
      const hash_node& h = image.hash[i];
      if (h.value_at < 0) continue;
      if (h.algo == hash_algo::digest) digest_update(&states[i], page, n);
    }
    done += static_cast<std::int64_t>(n);
  }
  for (std::size_t i = 0; i < image.hashes; ++i) {
    const hash_node& h = image.hash[i];
    if (h.value_at < 0) continue;
    unsigned char value[MAX_DIGEST_SIZE];
    switch (h.algo) {
      case hash_algo::crc32: {
        std::uint32_t crc = be32(old_values[i]);
        if (!crc32_over_changes(changes, at, at + size, &crc)) return container_status::unsupported;
        put_be32(value, crc);
        break;
      }
      case hash_algo::crc16_ccitt: {
        // Linear as CRC-32 is: updated from the changed bytes alone.
        std::uint32_t crc = std::uint32_t{old_values[i][0]} << 8 | old_values[i][1];
        for (std::size_t k = 0; k < changes.count; ++k) {
          const change& c = changes.items[k];
          const std::int64_t end = c.offset + static_cast<std::int64_t>(c.size);
          if (!overlaps(c.offset, static_cast<std::int64_t>(c.size), at, size)) continue;
          if (c.offset < at || end > at + size) return container_status::unsupported;
          crc = updated_crc16_xmodem(crc, c.old_bytes, c.bytes, c.size, static_cast<std::uint64_t>(at + size - end));
        }
        value[0] = static_cast<unsigned char>(crc >> 8);
        value[1] = static_cast<unsigned char>(crc);
        break;
      }
      case hash_algo::digest: digest_end(&states[i], value); break;
      case hash_algo::unknown: break;
    }
    if (!add_change(changes, h.value_at, old_values[i], value, h.value_size)) return container_status::unsupported;
  }
  return container_status::fixed;
}

}  // namespace

bool plan_fit(const file_reader& file, change_list& changes, plan_context& context, format_answer* answer) {
  if (file.size < static_cast<std::int64_t>(FDT_HEADER)) return false;
  bool failed = false;
  unsigned char header[FDT_HEADER];
  if (!read_exact(file, 0, header, sizeof header, &failed))
    return failed && answer_with(answer, container_status::read_error, file.size);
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
  const auto give_up = [&w, answer, &file] {
    return answer_with(answer, w.failed ? container_status::read_error : container_status::unsupported, file.size);
  };
  // The kind of each open node: 0 anything, 1 /images, 2 an image, 3 an
  // image's hash node, 4 /configurations, 5 a configuration, 6 an image's
  // or a configuration's signature node.
  int kinds[MAX_DEPTH];
  int depth = 0;
  bool signed_tree = false, ended = false;
  image_node image{};
  hash_node hash{};
  // Every image with bytes, kept till the walk ends: which hold changes,
  // and whether they overlap, is known only then.
  heap_list<image_node> images;
  struct image_bytes_at {
    std::int64_t at, size;
  };
  heap_list<image_bytes_at> places;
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
          image = image_node{-1, -1, -1, -1, -1, 0, {}, false, false, false};
        }
        if (parent == 2 && starts_with(name, "hash")) {
          kind = 3;
          hash = hash_node{false, hash_algo::unknown, digest_kind::sha1, -1, 0};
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
          if (image.hashes == MAX_HASHES) image.too_many = true;
          else image.hash[image.hashes++] = hash;
        }
        if (kind == 2) {
          std::int64_t data = 0, size = 0;
          if (image_bytes(image, total, file.size, &data, &size)) {
            if (images.count == MAX_IMAGES || !images.push(image) || !places.push(image_bytes_at{data, size}))
              return give_up();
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
          // A property given twice counts where libfdt finds it: first.
          if (std::strcmp(name, "data") == 0 && image.data_at < 0) {
            image.data_at = value_at;
            image.data_size = length;
          }
          const bool word = length == 4;
          if (word && std::strcmp(name, "data-size") == 0 && image.external_size < 0) image.external_size = be32(value);
          if (word && std::strcmp(name, "data-offset") == 0 && image.external_offset < 0)
            image.external_offset = be32(value);
          if (word && std::strcmp(name, "data-position") == 0 && image.external_position < 0)
            image.external_position = be32(value);
          if (std::strcmp(name, "compression") == 0 && !image.compression_seen) {
            image.compression_seen = true;
            image.compressed = !small || std::strcmp(reinterpret_cast<const char*>(value), "none") != 0;
          }
        } else {
          if (std::strcmp(name, "algo") == 0 && !hash.algo_seen) {
            hash.algo_seen = true;
            hash.algo = small ? algo_named(reinterpret_cast<const char*>(value), &hash.kind) : hash_algo::unknown;
          }
          if (std::strcmp(name, "value") == 0 && hash.value_at < 0) {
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
  // Past the tree and every image's bytes, the FIT ends.
  std::int64_t extent = total;
  bool in_image = false;
  for (std::size_t i = 0; i < places.count; ++i) {
    const image_bytes_at& p = places[i];
    if (p.at + p.size > extent) extent = p.at + p.size;
    in_image = in_image || any_change_in(changes, p.at, p.size);
  }
  if (signed_tree && (in_image || any_change_in(changes, 0, total)))
    return answer_with(answer, container_status::signed_file, extent);
  container_status status = container_status::plain;
  for (std::size_t i = 0; i < images.count; ++i) {
    const image_bytes_at& p = places[i];
    if (!any_change_in(changes, p.at, p.size)) continue;
    // Across the bytes' edge, or over another image's bytes or any hash
    // value: no hash can be kept right for both.
    bool clash = false;
    for (std::size_t k = 0; k < changes.count && !clash; ++k) {
      const change& c = changes.items[k];
      clash = overlaps(c.offset, static_cast<std::int64_t>(c.size), p.at, p.size) &&
              (c.offset < p.at || c.offset + static_cast<std::int64_t>(c.size) > p.at + p.size);
    }
    for (std::size_t j = 0; j < images.count && !clash; ++j) {
      if (j != i && overlaps(places[j].at, places[j].size, p.at, p.size)) clash = true;
      for (std::size_t h = 0; h < images[j].hashes && !clash; ++h)
        clash = images[j].hash[h].value_at >= 0 &&
                overlaps(images[j].hash[h].value_at, images[j].hash[h].value_size, p.at, p.size);
    }
    if (clash) return answer_with(answer, container_status::unsupported, extent);
    const container_status one = plan_image(file, images[i], p.at, p.size, changes, context);
    if (one != container_status::plain && one != container_status::fixed) return answer_with(answer, one, extent);
    if (one == container_status::fixed) status = one;
  }
  return answer_with(answer, status, extent);
}

}  // namespace stamptag
