// The file scan: chunked reads, the carry between chunks, end of file and
// read errors, on real descriptors.
#include "stamp.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.hpp"

namespace stamptag {
namespace {

using testing::with_placeholder;

// An in-memory file holding |bytes|, positioned at its start.
int memory_file(const std::string& bytes) {
  const int fd = ::memfd_create("scan-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    EXPECT_GT(n, 0) << std::strerror(errno);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

scan_result scan(const std::string& bytes, std::size_t chunk) {
  const int fd = memory_file(bytes);
  std::vector<unsigned char> buffer(scan_buffer_size(chunk));
  const scan_result r = find_placeholder(fd, buffer.data(), chunk);
  EXPECT_EQ(::close(fd), 0);
  return r;
}

TEST(FindPlaceholderTest, FindsFieldAcrossEveryChunkBoundary) {
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{27}, std::size_t{28},
                                  std::size_t{64}, std::size_t{100}}) {
    const std::size_t size = 4 * chunk + 2 * STAMP_FIELD_SIZE;
    // From wholly inside the first chunk, through every split, to wholly
    // inside the second; and the same around the second boundary.
    for (const std::size_t boundary : {chunk, 2 * chunk}) {
      const std::size_t from = boundary >= STAMP_FIELD_SIZE ? boundary - STAMP_FIELD_SIZE : 0;
      for (std::size_t at = from; at <= boundary + 1; ++at) {
        const scan_result r =
            scan(with_placeholder(std::string(size, '.'), at), chunk);
        ASSERT_EQ(r.status, scan_status::found) << "chunk " << chunk << ", at " << at;
        EXPECT_EQ(r.offset, static_cast<std::int64_t>(at))
            << "chunk " << chunk << ", at " << at;
      }
    }
  }
}

TEST(FindPlaceholderTest, ReportsTheLowestOfSeveral) {
  std::string bytes(1000, '.');
  bytes = with_placeholder(with_placeholder(bytes, 900), 60);
  bytes = with_placeholder(bytes, 61 + STAMP_FIELD_SIZE);
  for (const std::size_t chunk : {std::size_t{16}, std::size_t{64}, DEFAULT_CHUNK_SIZE}) {
    const scan_result r = scan(bytes, chunk);
    ASSERT_EQ(r.status, scan_status::found);
    EXPECT_EQ(r.offset, 60) << "chunk " << chunk;
  }
}

TEST(FindPlaceholderTest, NotFoundCases) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"shorter than a field", std::string(PLACEHOLDER_TEXT, 27)},
      // no carry mistake may complete a field at a chunk's end
      {"placeholder cut by the end", std::string(64 - 27, '.') + std::string(PLACEHOLDER_TEXT, 27)},
      {"exact multiple of the chunk", std::string(128, '.')},
      {"a stamp", "COMPILED ON 01/01/00 - 00:05"},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{64}, DEFAULT_CHUNK_SIZE})
      EXPECT_EQ(scan(c.bytes, chunk).status, scan_status::not_found)
          << c.what << ", chunk " << chunk;
  }
}

TEST(FindPlaceholderTest, ReadFailureIsReported) {
  // A directory opens for reading but every read fails with EISDIR.
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> buffer(scan_buffer_size(64));
  EXPECT_EQ(find_placeholder(fd, buffer.data(), 64).status,
            scan_status::read_error);
  EXPECT_EQ(::close(fd), 0);
}

}  // namespace
}  // namespace stamptag

namespace stamptag {
namespace {

TEST(WriteFieldTest, NeverExtendsAFileThatNoLongerHoldsTheField) {
  const unsigned char record[STAMP_FIELD_SIZE] = {'X'};
  const struct {
    const char* what;
    std::size_t size;
    std::int64_t offset;
    write_status want;
  } cases[] = {
      {"field fits exactly", 100, 72, write_status::written},
      {"one byte short", 100, 73, write_status::no_room},
      {"past the end", 100, 500, write_status::no_room},
      {"empty file", 0, 0, write_status::no_room},
  };
  for (const auto& c : cases) {
    const int fd = memory_file(std::string(c.size, '.'));
    EXPECT_EQ(write_field(fd, c.offset, record), c.want) << c.what;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.size)) << c.what;
    EXPECT_EQ(::close(fd), 0);
  }
}

}  // namespace
}  // namespace stamptag
