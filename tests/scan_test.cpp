// The file scan: chunked reads, the carry between chunks, end of file and
// read errors, on real files opened as the tool opens them.
#include "scan.hpp"
#include "write_back.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "test_util.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace stamptag {
namespace {

using testing::PLACEHOLDER;
using testing::with_placeholder;

class FindPlaceholderTest : public testing::TempDirTest {
 protected:
  // Writes |bytes| to a file, opens it for update and scans it, in a
  // buffer |misalign| bytes past an aligned address with reads landing
  // |page_offset| bytes past a page boundary.
  scan_result scan(const std::string& bytes, std::size_t chunk, std::size_t page_offset = 0,
                   std::size_t misalign = 0) {
    const std::filesystem::path file = path("scan.bin");
    testing::write_file(file, bytes);
    file_handle f{};
    EXPECT_TRUE(open_for_update(file.string().c_str(), &f));
    std::vector<unsigned char> buffer(scan_buffer_size(chunk) + misalign);
    const scan_result r = find_placeholder(f, buffer.data() + misalign, chunk, page_offset);
    EXPECT_TRUE(close_file(f));
    return r;
  }
};

TEST_F(FindPlaceholderTest, FindsFieldAcrossEveryChunkBoundary) {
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

// Wherever the buffer lies and wherever in a page the reads land, the
// carried tail sits just in front of each read and fields across chunk
// boundaries are still seen.
TEST_F(FindPlaceholderTest, SameAnswersAtEveryPlacementOfTheReads) {
  const std::size_t chunk = 64;
  const std::string bytes = std::string(3 * chunk, '.');
  for (const std::size_t page_offset : {std::size_t{0}, std::size_t{1}, std::size_t{27},
                                        std::size_t{123}, READ_ALIGNMENT - 1}) {
    for (const std::size_t misalign : {std::size_t{0}, std::size_t{1}, std::size_t{4095}}) {
      for (const std::size_t at : {std::size_t{0}, chunk - 27, chunk - 1, 2 * chunk - 14}) {
        const scan_result r = scan(with_placeholder(bytes, at), chunk, page_offset, misalign);
        ASSERT_EQ(r.status, scan_status::found)
            << "page offset " << page_offset << ", misalign " << misalign << ", at " << at;
        EXPECT_EQ(r.offset, static_cast<std::int64_t>(at))
            << "page offset " << page_offset << ", misalign " << misalign;
      }
      EXPECT_EQ(scan(bytes, chunk, page_offset, misalign).status, scan_status::not_found);
    }
  }
}

TEST_F(FindPlaceholderTest, ReportsTheLowestOfSeveral) {
  std::string bytes(1000, '.');
  bytes = with_placeholder(with_placeholder(bytes, 900), 60);
  bytes = with_placeholder(bytes, 61 + STAMP_FIELD_SIZE);
  for (const std::size_t chunk : {std::size_t{16}, std::size_t{64}, DEFAULT_CHUNK_SIZE}) {
    const scan_result r = scan(bytes, chunk);
    ASSERT_EQ(r.status, scan_status::found);
    EXPECT_EQ(r.offset, 60) << "chunk " << chunk;
  }
}

TEST_F(FindPlaceholderTest, NotFoundCases) {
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

#if !defined(_WIN32)
// The open passes O_NONBLOCK so that a FIFO cannot stall it; the
// descriptor it hands back must block again, as every read and write
// expects.
TEST_F(FindPlaceholderTest, OpenedDescriptorBlocks) {
  const std::filesystem::path file = path("blocking.bin");
  testing::write_file(file, "data");
  file_handle f{};
  ASSERT_TRUE(open_for_update(file.string().c_str(), &f));
  const int flags = ::fcntl(static_cast<int>(f.value), F_GETFL);
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_TRUE(close_file(f));
}
#endif

TEST_F(FindPlaceholderTest, ReadFailureIsReported) {
#if defined(_WIN32)
  GTEST_SKIP() << "the failing read here is a POSIX directory's (read gives EISDIR)";
#else
  // A directory opens for reading but every read fails with EISDIR.
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> buffer(scan_buffer_size(64));
  EXPECT_EQ(find_placeholder(file_handle{fd}, buffer.data(), 64).status,
            scan_status::read_error);
  EXPECT_TRUE(close_file(file_handle{fd}));
#endif
}

using LockTest = testing::TempDirTest;

// Two opens of one file, as two runs of the tool make them: the second
// waits its bound out while the first holds the lock, and gets it once the
// first has closed.
TEST_F(LockTest, RunsOnOneFileTakeTurns) {
  const std::filesystem::path file = path("locked.bin");
  testing::write_file(file, std::string(100, '.'));
  file_handle first{}, second{};
  ASSERT_TRUE(open_for_update(file.string().c_str(), &first));
  ASSERT_TRUE(open_for_update(file.string().c_str(), &second));
  ASSERT_TRUE(wait_for_turn(first, 0));
  EXPECT_FALSE(wait_for_turn(second, 20));
  // The lock is not on the file's bytes: another handle still reads them.
  unsigned char byte = 0;
  std::size_t got = 0;
  EXPECT_EQ(read_next(second, &byte, 1, &got), read_status::data);
  EXPECT_EQ(byte, '.');
  EXPECT_TRUE(close_file(first));
  EXPECT_TRUE(wait_for_turn(second, 5000));
  EXPECT_TRUE(close_file(second));
}

// While one run holds the file's size for its write, another run's open
// waits for it to let go instead of failing.
TEST_F(LockTest, OpenWaitsForAnotherRunsWrite) {
  const std::filesystem::path file = path("held.bin");
  testing::write_file(file, std::string(100, '.'));
  file_handle holder{};
  ASSERT_TRUE(open_for_update(file.string().c_str(), &holder));
  if (!hold_file_size(holder)) {
    EXPECT_TRUE(close_file(holder));
    GTEST_SKIP() << "the system lets no run hold a file's size here (no write leases)";
  }
  std::thread let_go([&] {
    pause_ms(100);
    release_file_size(holder);
  });
  file_handle other{};
  EXPECT_TRUE(open_for_update(file.string().c_str(), &other));
  let_go.join();
  EXPECT_TRUE(close_file(other));
  EXPECT_TRUE(close_file(holder));
}

// The mapped scan: windows of a few pages, so that test files cross many
// seams, on each of its paths: the one it chooses, every window mapped,
// and every region read (in chunks of a page, so the reads cross as many
// seams). Where the system maps nothing (Windows), the same calls read,
// and must give the same answers.
class MappedScanTest : public testing::TempDirTest,
                       public ::testing::WithParamInterface<scan_path> {
 protected:
  std::size_t page() const { return map_granularity() == 0 ? 4096 : map_granularity(); }
  scan_result scan(const std::string& bytes, std::size_t window) {
    const std::filesystem::path file = path("mapped.bin");
    testing::write_file(file, bytes);
    return scan_file(file, window);
  }
  scan_result scan_file(const std::filesystem::path& file, std::size_t window, std::size_t chunk = 4096) {
    file_handle f{};
    EXPECT_TRUE(open_for_update(file.string().c_str(), &f));
    static unsigned char buffer[scan_buffer_size(4096)];
    const scan_result r = find_placeholder_mapped(f, buffer, chunk, window, DEFAULT_MAP_ADVICE, GetParam());
    EXPECT_TRUE(close_file(f));
    return r;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, MappedScanTest,
                         ::testing::Values(scan_path::chosen, scan_path::mapped, scan_path::read),
                         [](const ::testing::TestParamInfo<scan_path>& param) {
                           return param.param == scan_path::chosen   ? std::string("chosen")
                                  : param.param == scan_path::mapped ? std::string("mapped")
                                                                    : std::string("read");
                         });

TEST_P(MappedScanTest, FindsFieldAcrossEveryWindowBoundary) {
  const std::size_t window = page();
  const std::string blank(4 * window, '.');
  for (const std::size_t boundary : {window, 2 * window, 3 * window}) {
    // every one of the field's 28 splits across the seam, and wholly on
    // either side of it
    for (std::size_t at = boundary - STAMP_FIELD_SIZE; at <= boundary; ++at) {
      const scan_result r = scan(with_placeholder(blank, at), window);
      ASSERT_EQ(r.status, scan_status::found) << "boundary " << boundary << ", at " << at;
      EXPECT_EQ(r.offset, static_cast<std::int64_t>(at)) << "boundary " << boundary << ", at " << at;
    }
  }
}

TEST_P(MappedScanTest, ReportsTheLowestOfSeveral) {
  const std::size_t w = page();
  const std::string blank(4 * w + 500, '.');
  const struct {
    const char* what;
    std::size_t first, second;
  } cases[] = {
      {"two in one window", w + 100, w + 900},
      {"in adjacent windows", w + 100, 2 * w + 100},
      {"across a seam, then in the next window", 2 * w - 10, 2 * w + 50},
      {"in the last, short window", 4 * w + 10, 4 * w + 200},
      {"at the very start", 0, 3 * w},
  };
  for (const auto& c : cases) {
    const scan_result r = scan(with_placeholder(with_placeholder(blank, c.first), c.second), w);
    ASSERT_EQ(r.status, scan_status::found) << c.what;
    EXPECT_EQ(r.offset, static_cast<std::int64_t>(c.first)) << c.what;
  }
  EXPECT_EQ(scan(blank, w).status, scan_status::not_found);
  // Smaller than a window: read, with the same answer.
  EXPECT_EQ(scan(with_placeholder(std::string(300, '.'), 77), w).offset, 77);
  // A window that is no multiple of the page: read.
  EXPECT_EQ(scan(with_placeholder(blank, 3 * w), w + 1).offset, static_cast<std::int64_t>(3 * w));
}

// Reads smaller than the field, so that a seam spans several: the field
// is still seen whole, at every split.
TEST_P(MappedScanTest, ReadsSmallerThanTheFieldCarryTheSeam) {
  const std::size_t w = page();
  const std::filesystem::path file = path("small-reads.bin");
  for (const std::size_t chunk : {1, 5, 13, 27, 28, 29}) {
    for (std::size_t at = w - STAMP_FIELD_SIZE; at <= w + 3; ++at) {
      testing::write_file(file, with_placeholder(std::string(2 * w + 100, '.'), at));
      const scan_result r = scan_file(file, w, chunk);
      ASSERT_EQ(r.status, scan_status::found) << "chunk " << chunk << ", at " << at;
      EXPECT_EQ(r.offset, static_cast<std::int64_t>(at)) << "chunk " << chunk << ", at " << at;
    }
  }
}

#if !defined(_WIN32)
// A sparse file, holes between its data regions: every path gives the
// answer of reading every byte, and fills no hole.
TEST_P(MappedScanTest, SparseFilesAnswerAsIfReadWhole) {
  const std::int64_t w = static_cast<std::int64_t>(page()), mib = 1 << 20;
  const struct {
    const char* what;
    std::vector<std::pair<std::int64_t, std::string>> data;  // written at
    std::int64_t size;
    std::int64_t want;  // -1: not found
  } cases[] = {
      {"after a hole", {{8 * mib + 100, PLACEHOLDER}}, 9 * mib, 8 * mib + 100},
      {"ending where a hole starts", {{4 * mib - 28, PLACEHOLDER}}, 9 * mib, 4 * mib - 28},
      {"the lower of two, holes between",
       {{2 * mib, std::string(w, '.')}, {6 * mib + 9, PLACEHOLDER}, {3 * mib + 5, PLACEHOLDER}},
       8 * mib, 3 * mib + 5},
      {"a data region's first bytes, after data", {{0, std::string(w, '.')}, {5 * mib, PLACEHOLDER}}, 6 * mib, 5 * mib},
      {"all hole", {}, 8 * mib, -1},
  };
  const std::filesystem::path file = path("sparse.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    const int fd = ::open(file.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    for (const auto& [at, bytes] : c.data)
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
    struct stat before;
    ASSERT_EQ(::stat(file.string().c_str(), &before), 0);
    const scan_result r = scan_file(file, 4 * page());
    if (c.want < 0) {
      EXPECT_EQ(r.status, scan_status::not_found);
    } else {
      ASSERT_EQ(r.status, scan_status::found);
      EXPECT_EQ(r.offset, c.want);
    }
    struct stat after;
    ASSERT_EQ(::stat(file.string().c_str(), &after), 0);
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "holes filled";
  }
}
#endif

// The rule that picks reads: the faults a window of large folios takes
// against one of 4 KiB pages, and nothing measured.
TEST(ScanPathTest, ReadsOnlyWhereTheWindowFaultedPerPage) {
  constexpr std::size_t window = 4u << 20;
  const struct {
    std::int64_t faults;
    bool read;
  } cases[] = {
      {0, false},    // nothing measured, or all mapped at once
      {2, false},    // 2 MiB folios
      {9, false},    // 0.5 to 2.3 per MiB, a linker's output
      {16, false},   // at the limit: 4 per MiB
      {17, true},
      {64, true},    // 16 per MiB: cp's 64 KiB fault-around
      {1024, true},  // a fault per 4 KiB page
  };
  for (const auto& c : cases) EXPECT_EQ(prefer_reads(c.faults, window), c.read) << c.faults << " faults";
}

using WriteFieldTest = testing::TempDirTest;

TEST_F(WriteFieldTest, NeverExtendsAFileThatNoLongerHoldsTheField) {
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
      // whatever the scan saw, the bytes there now are no placeholder
      {"no placeholder there", 100, 10, write_status::changed},
  };
  for (const auto& c : cases) {
    const std::filesystem::path file = path("write.bin");
    std::string content(c.size, '.');
    // the placeholder where it fits, but for the row without one
    if (c.want != write_status::changed && c.offset + STAMP_FIELD_SIZE <= c.size)
      content = testing::with_placeholder(content, static_cast<std::size_t>(c.offset));
    testing::write_file(file, content);
    file_handle f{};
    ASSERT_TRUE(open_for_update(file.string().c_str(), &f));
    EXPECT_EQ(write_field(f, c.offset, record), c.want) << c.what;
    EXPECT_TRUE(close_file(f));
    EXPECT_EQ(std::filesystem::file_size(file), c.size) << c.what;
  }
}

}  // namespace
}  // namespace stamptag

#if defined(_WIN32)
namespace stamptag {
namespace {

// Wine opens long names in any form, so the form itself is checked here.
TEST(ExtendedLengthPathTest, OnlyLongNamesTakeTheExtendedForm) {
  const std::wstring long_tail(300, L'x');
  const struct {
    const char* what;
    std::wstring full;
    std::wstring want;
  } cases[] = {
      {"short: as it is", L"C:\\dir\\file.bin", L"C:\\dir\\file.bin"},
      {"long drive path", L"C:\\" + long_tail, L"\\\\?\\C:\\" + long_tail},
      {"long UNC path", L"\\\\server\\share\\" + long_tail,
       L"\\\\?\\UNC\\server\\share\\" + long_tail},
      // already extended, or a device name: left alone
      {"extended already", L"\\\\?\\C:\\" + long_tail, L"\\\\?\\C:\\" + long_tail},
      {"device namespace", L"\\\\.\\" + long_tail, L"\\\\.\\" + long_tail},
  };
  for (const auto& c : cases) EXPECT_TRUE(extended_length_path(c.full) == c.want) << c.what;
}

}  // namespace
}  // namespace stamptag
#endif
