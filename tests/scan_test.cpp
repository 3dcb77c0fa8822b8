// The file scan: chunked reads, the carry between chunks, end of file and
// read errors, on real files opened as the tool opens them.
#include "scan.hpp"
#include "write_back.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "search.hpp"
#include "test_util.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__) && defined(__GLIBC__)
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>

// The start masks the helper's thread is given, caught on their way to
// glibc: while |catching_start_masks| is set, each is copied to
// |caught_start_mask| and counted.
static std::atomic<int> catching_start_masks{0};
static std::atomic<int> caught_start_masks{0};
static std::atomic<int> caught_on_cpu{-1};
static cpu_set_t caught_start_mask;

extern "C" int pthread_attr_setaffinity_np(pthread_attr_t* attributes, size_t size, const cpu_set_t* mask) noexcept {
  using real_call = int (*)(pthread_attr_t*, size_t, const cpu_set_t*);
  static const auto real = reinterpret_cast<real_call>(::dlsym(RTLD_NEXT, "pthread_attr_setaffinity_np"));
  if (catching_start_masks.load() != 0 && size == sizeof caught_start_mask) {
    caught_start_mask = *mask;
    caught_on_cpu = ::sched_getcpu();
    caught_start_masks.fetch_add(1);
  }
  return real == nullptr ? ENOSYS : real(attributes, size, mask);
}

// The reads into two buffers, caught on their way to glibc (the scan's
// pread is pread64, as the build asks for 64-bit offsets): while
// |watched_buffers| holds their bounds, each read that lands in one is
// counted, and so is each that lands on a page not yet faulted in, as
// mincore() tells.
struct watched_buffer {
  std::atomic<std::uintptr_t> from{0}, to{0};
  std::atomic<int> reads{0}, onto_unfaulted{0};
};
static std::atomic<int> watching_reads{0};
static watched_buffer watched_buffers[2];

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off64_t at) {
  using real_call = ssize_t (*)(int, void*, size_t, off64_t);
  static const auto real = reinterpret_cast<real_call>(::dlsym(RTLD_NEXT, "pread64"));
  if (watching_reads.load() != 0 && size > 0) {
    const int saved_errno = errno;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer);
    for (watched_buffer& w : watched_buffers) {
      if (start < w.from.load() || start >= w.to.load()) continue;
      w.reads.fetch_add(1);
      const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const std::uintptr_t first = start - start % page;
      const std::size_t length = start + size - first;
      std::vector<unsigned char> resident((length + page - 1) / page);
      if (::mincore(reinterpret_cast<void*>(first), length, resident.data()) != 0 ||
          std::any_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) == 0; }))
        w.onto_unfaulted.fetch_add(1);
    }
    errno = saved_errno;
  }
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, buffer, size, at);
}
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
  if (try_hold_file_size(holder) != lock_status::locked) {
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

// Each path's name in the tests' names.
std::string path_name(const ::testing::TestParamInfo<scan_path>& param) {
  return param.param == scan_path::chosen ? "chosen" : param.param == scan_path::mapped ? "mapped" : "read";
}

// That a scan answered |want|: the field's offset, or NOT_FOUND.
void expect_answer(const scan_result& r, std::size_t want) {
  if (want == NOT_FOUND) {
    EXPECT_EQ(r.status, scan_status::not_found);
  } else {
    ASSERT_EQ(r.status, scan_status::found);
    EXPECT_EQ(r.offset, static_cast<std::int64_t>(want));
  }
}

#if !defined(_WIN32)
// A sparse file of |size| bytes, holes but for |data|, each written at its
// offset.
void write_sparse(const std::filesystem::path& file, std::int64_t size,
                  const std::vector<std::pair<std::int64_t, std::string>>& data) {
  std::filesystem::remove(file);
  const int fd = ::open(file.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (const auto& [at, bytes] : data)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}
#endif

// The page the mapped scan's windows are multiples of (4096 where it maps
// nothing, so that the same tests read through the same sizes).
std::size_t scan_page() { return map_granularity() == 0 ? 4096 : map_granularity(); }

// The mapped scan: windows of a few pages, so that test files cross many
// seams, on each of its paths: the one it chooses, every window mapped,
// and every region read (in chunks of a page, so the reads cross as many
// seams). Where the system maps nothing (Windows), the same calls read,
// and must give the same answers.
class MappedScanTest : public testing::TempDirTest,
                       public ::testing::WithParamInterface<scan_path> {
 protected:
  std::size_t page() const { return scan_page(); }
  scan_result scan(const std::string& bytes, std::size_t window) {
    const std::filesystem::path file = path("mapped.bin");
    testing::write_file(file, bytes);
    return scan_file(file, window);
  }
  scan_result scan_file(const std::filesystem::path& file, std::size_t window, std::size_t chunk = 4096,
                        const fault_counter* faults = nullptr) {
    file_handle f{};
    EXPECT_TRUE(open_for_update(file.string().c_str(), &f));
    static unsigned char buffer[scan_buffer_size(4096)];
    const scan_result r = find_placeholder_mapped(f, buffer, chunk, window, DEFAULT_MAP_ADVICE, GetParam(), faults);
    EXPECT_TRUE(close_file(f));
    return r;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, MappedScanTest,
                         ::testing::Values(scan_path::chosen, scan_path::mapped, scan_path::read), path_name);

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
    write_sparse(file, c.size, c.data);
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

// Why the helper cannot take part here; nullptr where it can.
const char* why_no_helper() {
  if (map_granularity() == 0) return "the scan reads alone where it maps nothing (Windows)";
  if (usable_cpus() < 2) return "one CPU: the helper does not start";
  return nullptr;
}

// The scan with its helper: windows of a page, blocks of two windows,
// files of several blocks, so that the workers share them out and every
// block seam is crossed; on each path. Where the helper cannot start
// (Windows, one CPU), the caller scans every block, with the same answers.
class TwoWorkerScanTest : public testing::TempDirTest,
                          public ::testing::WithParamInterface<scan_path> {
 protected:
  std::size_t page() const { return scan_page(); }
  std::size_t block() const { return 2 * page(); }
  scan_result scan_file(const std::filesystem::path& file, void (*at_block)(void*, unsigned, std::int64_t, bool) = nullptr,
                        void* context = nullptr) {
    file_handle f{};
    EXPECT_TRUE(open_for_update(file.string().c_str(), &f));
    static unsigned char buffer[scan_buffer_size(4096)];
    static unsigned char helper_buffer[scan_buffer_size(4096)];
    const scan_helper helper{helper_buffer, static_cast<std::int64_t>(block()), at_block, context};
    const scan_result r =
        find_placeholder_mapped(f, buffer, 4096, page(), DEFAULT_MAP_ADVICE, GetParam(), nullptr, &helper);
    EXPECT_TRUE(close_file(f));
    return r;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, TwoWorkerScanTest,
                         ::testing::Values(scan_path::chosen, scan_path::mapped, scan_path::read), path_name);

// Every split of a field across each block seam, wholly on either side,
// in the last block's tail past the whole blocks, and the lowest of
// several wherever they lie: the answers of reading every byte.
TEST_P(TwoWorkerScanTest, AnswersAsReadingEveryByte) {
  const std::size_t b = block();
  static_assert(HELPER_MIN_BLOCKS <= 6);
  const std::string blank(6 * b + 700, '.');
  const std::filesystem::path file = path("blocks.bin");
  std::vector<std::vector<std::size_t>> cases;
  for (std::size_t seam = b; seam < 6 * b; seam += b)
    for (std::size_t at = seam - STAMP_FIELD_SIZE; at <= seam + 1; ++at) cases.push_back({at});
  cases.push_back({6 * b + 100});                    // in the last block's tail
  cases.push_back({blank.size() - STAMP_FIELD_SIZE});  // the very end
  cases.push_back({b + 5, 3 * b + 5});               // in two blocks
  cases.push_back({4 * b + 9, 2 * b - 3});           // a seam's, below a later block's
  cases.push_back({5 * b + 1, 5 * b + 100, b + 40}); // the first block that holds one
  cases.push_back({});
  for (const auto& fields : cases) {
    std::string bytes = blank;
    for (const std::size_t at : fields) bytes = with_placeholder(bytes, at);
    testing::write_file(file, bytes);
    const std::size_t want = find_field_portable(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    SCOPED_TRACE(fields.empty() ? std::string("no field") : "first field at " + std::to_string(fields[0]));
    expect_answer(scan_file(file), want);
  }
}

// The moments each block's worker reached, and a way to hold a worker at
// one until another moment has been reached: the test's seam into the
// race between the two. Held by block, and by worker where it matters.
struct race_log {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> moments;  // "start B", "done B"
  bool workers[2] = {false, false};  // which of the two scanned a block
  struct hold {
    std::int64_t block;  // -1: before the worker's first block
    bool done;
    std::string until;
    int worker = -1;  // -1: either
  };
  std::vector<hold> holds;
  bool saw(const std::string& moment) const {
    return std::find(moments.begin(), moments.end(), moment) != moments.end();
  }
  static void at_block(void* context, unsigned worker, std::int64_t block, bool done) {
    auto* const log = static_cast<race_log*>(context);
    std::unique_lock<std::mutex> held(log->lock);
    log->workers[worker != 0 ? 1 : 0] = true;
    log->moments.push_back((done ? "done " : "start ") + std::to_string(block));
    log->changed.notify_all();
    for (const hold& h : log->holds)
      if (h.block == block && h.done == done && (h.worker < 0 || h.worker == static_cast<int>(worker)))
        log->changed.wait(held, [&] { return log->saw(h.until); });
  }
};

// The race at its moments, each forced: the lower block's answer stands
// whichever worker finds its field first, a worker that has begun a block
// past the answer leaves it, and none takes a block after the answer.
TEST_P(TwoWorkerScanTest, TheLowestBlocksAnswerStandsWhicheverWorkerIsFirst) {
  if (const char* why = why_no_helper()) GTEST_SKIP() << why;
  const std::size_t b = block();
  const struct {
    const char* what;
    std::vector<std::size_t> fields;
    std::vector<race_log::hold> holds;
    std::int64_t want;                // -1: not found
    std::vector<std::string> never;  // moments not to be reached
  } cases[] = {
      {"block 1's field found first, then block 0's", {b + 10, 20}, {{0, false, "done 1"}}, 20, {"start 2"}},
      {"block 0's found while block 1's worker has begun it",
       {30, b + 10},
       {{0, false, "start 1"}, {1, false, "done 0"}},
       30,
       {"start 2"}},
      {"block 1's field, block 0 holding none", {b + 10}, {{0, false, "done 1"}}, static_cast<std::int64_t>(b + 10),
       {"start 2"}},
      {"a field across blocks 1 and 2, block 2 first", {2 * b - 9}, {{1, false, "done 2"}},
       static_cast<std::int64_t>(2 * b - 9), {"start 3"}},
      {"no field: every block, by both workers", {}, {{0, false, "start 1"}}, -1, {}},
  };
  const std::filesystem::path file = path("race.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes(6 * b, '.');
    for (const std::size_t at : c.fields) bytes = with_placeholder(bytes, at);
    testing::write_file(file, bytes);
    race_log log;
    log.holds = c.holds;
    // The caller takes block 0, the helper block 1.
    log.holds.push_back({-1, false, "start 0", 1});
    const scan_result r = scan_file(file, race_log::at_block, &log);
    if (c.want < 0) {
      EXPECT_EQ(r.status, scan_status::not_found);
      EXPECT_TRUE(log.saw("done 5"));
    } else {
      ASSERT_EQ(r.status, scan_status::found);
      EXPECT_EQ(r.offset, c.want);
    }
    EXPECT_TRUE(log.workers[0] && log.workers[1]) << "both took part";
    for (const std::string& moment : c.never) EXPECT_FALSE(log.saw(moment)) << moment;
  }
}

#if defined(__linux__) && defined(__GLIBC__)
using FreshBufferScanTest = testing::TempDirTest;

// Each of two workers' reads land in pages of its buffer that it has
// faulted in itself: a page first touched by the kernel's copy of a read
// waits for the other worker's map or unmap to end, which here made a
// worker sleep. The buffers are fresh pages, none faulted in before the
// scan, and each read fills several of them.
TEST_F(FreshBufferScanTest, EachWorkersReadsLandInPagesFaultedInBefore) {
  if (const char* why = why_no_helper()) GTEST_SKIP() << why;
  if (!std::string(STAMPTAG_UNIT_EMULATOR).empty())
    GTEST_SKIP() << "under an emulator the pages of memory are the emulator's own to fault in";
  const std::size_t window = 4 * scan_page(), chunk = window, block = 2 * window;
  const std::size_t field_at = 6 * block - 100;
  const std::filesystem::path file = path("fresh.bin");
  testing::write_file(file, with_placeholder(std::string(6 * block, '.'), field_at));
  const std::size_t size = scan_buffer_size(chunk);
  void* const pages = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED) << std::strerror(errno);
  auto* const buffer = static_cast<unsigned char*>(pages);
  unsigned char* const helper_buffer = buffer + size;
  const unsigned char* const bounds[2][2] = {{buffer, buffer + size}, {helper_buffer, helper_buffer + size}};
  for (unsigned worker = 0; worker < 2; ++worker) {
    watched_buffers[worker].reads = 0;
    watched_buffers[worker].onto_unfaulted = 0;
    watched_buffers[worker].from = reinterpret_cast<std::uintptr_t>(bounds[worker][0]);
    watched_buffers[worker].to = reinterpret_cast<std::uintptr_t>(bounds[worker][1]);
  }
  file_handle f{};
  ASSERT_TRUE(open_for_update(file.string().c_str(), &f));
  // The caller takes block 0, the helper block 1.
  race_log log;
  log.holds = {{-1, false, "start 0", 1}, {0, true, "start 1", 0}};
  const scan_helper helper{helper_buffer, static_cast<std::int64_t>(block), race_log::at_block, &log};
  watching_reads = 1;
  const scan_result r =
      find_placeholder_mapped(f, buffer, chunk, window, DEFAULT_MAP_ADVICE, scan_path::read, nullptr, &helper);
  watching_reads = 0;
  for (watched_buffer& w : watched_buffers) w.from = w.to = 0;
  EXPECT_TRUE(close_file(f));
  EXPECT_EQ(::munmap(pages, 2 * size), 0);
  expect_answer(r, field_at);
  EXPECT_TRUE(log.workers[0] && log.workers[1]) << "both took part";
  for (unsigned worker = 0; worker < 2; ++worker) {
    SCOPED_TRACE(worker == 0 ? "the caller's buffer" : "the helper's buffer");
    // Each worker reads every block it takes, a chunk of four pages at a time.
    EXPECT_GT(watched_buffers[worker].reads.load(), 0);
    EXPECT_EQ(watched_buffers[worker].onto_unfaulted.load(), 0)
        << "of " << watched_buffers[worker].reads.load() << " reads";
  }
}
#endif

#if !defined(_WIN32)
// A sparse file: the blocks wholly in a hole are taken by neither worker,
// and the answers are those of reading every byte; a file of less data
// than the helper's least is scanned alone.
TEST_P(TwoWorkerScanTest, TheBlocksOfAHoleAreNotTaken) {
  if (const char* why = why_no_helper()) GTEST_SKIP() << why;
  const std::int64_t b = static_cast<std::int64_t>(block()), p = static_cast<std::int64_t>(page());
  static_assert(HELPER_MIN_BLOCKS <= 8);
  const struct {
    const char* what;
    std::vector<std::int64_t> fields;  // a page of dots at 10 blocks in, and these
    bool data_at_50;                   // eight blocks of dots from 50 blocks in
    std::int64_t want;                 // -1: not found
  } cases[] = {
      {"a field 40 blocks in", {40 * b + 9}, true, 40 * b + 9},
      {"a field across the seam into block 41", {41 * b - 10}, true, 41 * b - 10},
      {"a field after the eight blocks of data", {60 * b + 3}, true, 60 * b + 3},
      {"no field", {}, true, -1},
      {"a field 40 blocks in, too little data for the helper", {40 * b + 9}, false, 40 * b + 9},
  };
  const std::filesystem::path file = path("sparse.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::int64_t, std::string>> data = {{10 * b, std::string(static_cast<std::size_t>(p), '.')}};
    if (c.data_at_50) data.emplace_back(50 * b, std::string(static_cast<std::size_t>(8 * b), '.'));
    for (const std::int64_t at : c.fields) data.emplace_back(at, PLACEHOLDER);
    write_sparse(file, 64 * b, data);
    struct stat st;
    ASSERT_EQ(::stat(file.string().c_str(), &st), 0);
    if (st.st_blocks * 512 >= 32 * b) GTEST_SKIP() << "this file system keeps no holes";
    race_log log;
    // The helper begins once the caller is through block 10, so that the
    // caller alone meets the two holes, at block 0 and after block 10's
    // first page.
    log.holds = {{-1, false, "done 10", 1}};
    const scan_result r = scan_file(file, race_log::at_block, &log);
    if (c.want < 0) {
      EXPECT_EQ(r.status, scan_status::not_found);
    } else {
      ASSERT_EQ(r.status, scan_status::found);
      EXPECT_EQ(r.offset, c.want);
    }
    if (!c.data_at_50) {
      EXPECT_TRUE(log.moments.empty()) << "the helper took part";
      continue;
    }
    if (c.want < 0) {
      EXPECT_TRUE(log.saw("done 63"));  // the last block, always
    }
    for (const std::int64_t hole : {std::int64_t{1}, std::int64_t{9}, std::int64_t{11}, std::int64_t{39}, std::int64_t{62}})
      EXPECT_FALSE(log.saw("start " + std::to_string(hole))) << "block " << hole << " taken";
    EXPECT_TRUE(log.saw("done 10"));
  }
}

// A file cut short while the workers scan it gives what reading the cut
// file gives: the cut comes while the caller holds before block 0 and the
// helper before block 1; the helper then scans block 2 too, whose windows
// past the new end fault (SIGBUS in the helper's thread) and whose reads
// come up short.
TEST_P(TwoWorkerScanTest, AFileCutUnderTheWorkersAnswersAsTheCutFile) {
  if (const char* why = why_no_helper()) GTEST_SKIP() << why;
  const std::size_t b = block();
  const std::size_t cut_to = 2 * b + b / 2;
  const struct {
    const char* what;
    std::size_t field_at;
    const char* last;  // the last block the helper scans
  } cases[] = {
      {"the field below the cut", 2 * b + 100, "done 2"},
      {"the field across the cut", cut_to - 10, "done 2"},
      {"the field past the cut", 4 * b + 3, "done 2"},
      {"the field in block 1", b + 7, "done 1"},
  };
  const std::filesystem::path file = path("cut.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = with_placeholder(std::string(6 * b, '.'), c.field_at);
    testing::write_file(file, bytes);
    struct cutting {
      race_log log;
      std::string name;
      std::size_t to;
    } cut{{}, file.string(), cut_to};
    // The caller cuts the file once the helper has begun block 1, which
    // goes on once it is cut; the caller takes no later block before the
    // helper is through block 2.
    cut.log.holds = {{-1, false, "start 0", 1}, {0, false, "start 1"}, {1, false, "cut"}, {0, true, c.last}};
    const auto at_block = [](void* context, unsigned worker, std::int64_t block, bool done) {
      auto* const self = static_cast<cutting*>(context);
      race_log::at_block(&self->log, worker, block, done);
      if (block == 0 && !done) {
        const std::lock_guard<std::mutex> held(self->log.lock);
        ASSERT_EQ(::truncate(self->name.c_str(), static_cast<off_t>(self->to)), 0);
        self->log.moments.push_back("cut");
        self->log.changed.notify_all();
      }
    };
    const scan_result r = scan_file(file, at_block, &cut);
    const std::size_t want = find_field_portable(reinterpret_cast<const unsigned char*>(bytes.data()), cut_to);
    expect_answer(r, want);
  }
}
#endif

#if !defined(_WIN32)
// Cuts the file the first time the helper's thread counts a window's
// faults: after it mapped that window and before it searches it, so that
// the search faults (SIGBUS) in the helper's thread. Counts no faults, as
// large folios would, so that every window is mapped.
// The cut is the moment "cut" in |log|.
struct cut_at_helpers_window {
  std::thread::id caller;
  std::string name;
  off_t to;
  race_log* log;
  std::atomic<int> cut{0};  // an int: a bool's exchange takes libatomic on RISC-V
  static std::int64_t count(void* context) {
    auto* const self = static_cast<cut_at_helpers_window*>(context);
    if (std::this_thread::get_id() != self->caller && self->cut.exchange(1) == 0) {
      EXPECT_EQ(::truncate(self->name.c_str(), self->to), 0);
      const std::lock_guard<std::mutex> held(self->log->lock);
      self->log->moments.push_back("cut");
      self->log->changed.notify_all();
    }
    return 0;
  }
};

using HelperFaultTest = testing::TempDirTest;

// A window of the helper's that the file is cut short under faults in the
// helper's own thread: the fault is caught there, and the answer is that
// of reading the cut file, whichever block holds the field.
TEST_F(HelperFaultTest, AWindowCutUnderTheHelperIsReadAsCut) {
  if (const char* why = why_no_helper()) GTEST_SKIP() << why;
  if (std::string(STAMPTAG_UNIT_EMULATOR).find("qemu-") != std::string::npos)
    GTEST_SKIP() << "qemu-user does not deliver a SIGBUS raised in a second thread as a kernel does (this "
                    "row crashed under qemu-i386 and hung under it when run by hand; qemu-s390x also gives "
                    "a wrong si_addr); the row runs natively";
  const std::size_t page = map_granularity(), b = 2 * page;
  const std::filesystem::path file = path("cut.bin");
  for (const std::size_t field_at : {std::size_t{100}, b - 10, b - 28, b + 50}) {
    SCOPED_TRACE(field_at);
    const std::string bytes = with_placeholder(std::string(6 * b, '.'), field_at);
    testing::write_file(file, bytes);
    race_log log;
    cut_at_helpers_window cutter{std::this_thread::get_id(), file.string(), static_cast<off_t>(b), &log};
    const fault_counter counter{cut_at_helpers_window::count, &cutter};
    // The caller takes block 0 and the helper block 1, whose first window
    // the cut empties; the caller begins its block once the cut is made.
    log.holds = {{-1, false, "start 0", 1}, {0, false, "cut", 0}};
    static unsigned char buffer[scan_buffer_size(4096)];
    static unsigned char helper_buffer[scan_buffer_size(4096)];
    const scan_helper helper{helper_buffer, static_cast<std::int64_t>(b), race_log::at_block, &log};
    file_handle f{};
    ASSERT_TRUE(open_for_update(file.string().c_str(), &f));
    const scan_result r = find_placeholder_mapped(f, buffer, 4096, page, DEFAULT_MAP_ADVICE, scan_path::chosen,
                                                  &counter, &helper);
    EXPECT_TRUE(close_file(f));
    EXPECT_EQ(cutter.cut.load(), 1);
    const std::size_t want = find_field_portable(reinterpret_cast<const unsigned char*>(bytes.data()), b);
    expect_answer(r, want);
  }
}
#endif

#if defined(__linux__) && defined(__GLIBC__)
// Bytes this process has read() so far (/proc/self/io), or -1 where the
// system does not count them.
std::int64_t bytes_read_so_far() {
  if (!std::filesystem::exists("/proc/self/io")) return -1;
  const std::string io = testing::read_file("/proc/self/io");
  const std::size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// The minor faults of touching each page of |size| bytes of |file|, mapped
// as the scan maps its windows, or -1.
std::int64_t faults_to_touch(file_handle file, std::size_t size) {
  mapped_window window{};
  if (!map_window(file, 0, size, map_advice::none, &window)) return -1;
  const std::int64_t before = minor_faults();
  unsigned sum = 0;
  for (std::size_t i = 0; i < window.size; i += 4096) sum += static_cast<const volatile unsigned char*>(window.data)[i];
  const std::int64_t after = minor_faults();
  unmap_window(window);
  static std::atomic<unsigned> kept{0};  // so that the reads are made
  kept.store(sum, std::memory_order_relaxed);
  return before < 0 || after < 0 ? -1 : after - before;
}

using LargeFolioScanTest = testing::TempDirTest;

// On a file system that holds the file in 2 MiB folios (tmpfs with huge
// pages), the chosen way maps every window from each worker's first one
// on, and reads none of the data: nothing that the scan's first search
// faults in besides the window's own pages (the search picking its code)
// counts as a sign of small pieces. Reading the rest of a first window
// instead took 3.75 MiB of reads.
TEST_F(LargeFolioScanTest, EveryWindowIsMappedFromTheFirstOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow pages fault within each window's count";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow pages fault within each window's count";
#endif
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs with huge pages needs root to mount";
  if (bytes_read_so_far() < 0) GTEST_SKIP() << "this system counts no bytes read (/proc/self/io)";
  if (!std::string(STAMPTAG_UNIT_EMULATOR).empty())
    GTEST_SKIP() << "under an emulator the faults counted are the emulator's own";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  const std::filesystem::path mounted = path("huge");
  std::filesystem::create_directory(mounted);
  if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "huge=always,size=256m") != 0)
    GTEST_SKIP() << "no tmpfs with huge pages here: " << std::strerror(errno);
  // Unmounted however the test ends, so that its directory can go.
  const std::unique_ptr<const char, void (*)(const char*)> unmount(mounted.c_str(), [](const char* at) {
    if (::umount(at) != 0) ADD_FAILURE() << "umount " << at << ": " << std::strerror(errno);
  });
  constexpr std::size_t SIZE = 64u << 20;  // four of the scan's blocks: the helper takes part
  const std::size_t field_at = SIZE - 1000;
  const std::filesystem::path file = mounted / "large.bin";
  testing::write_file(file, with_placeholder(std::string(SIZE, '.'), field_at));
  file_handle f{};
  ASSERT_TRUE(open_for_update(file.string().c_str(), &f));
  const std::int64_t touch_faults = faults_to_touch(f, SIZE);
  if (touch_faults < 0 || touch_faults > static_cast<std::int64_t>(SIZE >> 21) + 4) {
    EXPECT_TRUE(close_file(f));
    GTEST_SKIP() << "the file is not in 2 MiB folios (" << touch_faults << " faults to touch it): memory too "
                 << "fragmented for huge pages";
  }
  static unsigned char buffer[scan_buffer_size(DEFAULT_CHUNK_SIZE)];
  static unsigned char helper_buffer[scan_buffer_size(DEFAULT_CHUNK_SIZE)];
  const scan_helper helper{helper_buffer, DEFAULT_BLOCK_SIZE, nullptr, nullptr};
  const std::int64_t read_before = bytes_read_so_far();
  const scan_result r = find_placeholder_mapped(f, buffer, DEFAULT_CHUNK_SIZE, DEFAULT_WINDOW_SIZE,
                                                DEFAULT_MAP_ADVICE, scan_path::chosen, nullptr, &helper);
  const std::int64_t read_after = bytes_read_so_far();
  EXPECT_TRUE(close_file(f));
  expect_answer(r, field_at);
  // What the blocks' seams take: 27 bytes before each of the three after
  // the first.
  EXPECT_LT(read_after - read_before, 4096) << "bytes read of a file in 2 MiB folios";
}

// The helper's thread starts on one of the caller's CPUs but the one the
// caller runs on, which the caller keeps busy (there the thread waited a
// scheduler tick before it ran), and then runs with the caller's mask,
// free to go wherever the caller may; where the caller may run on one CPU
// alone, it is simply started there.
TEST(HelperStartTest, StartsOffTheCallersCpuThenTakesTheCallersMask) {
  cpu_set_t everywhere;
  CPU_ZERO(&everywhere);
  if (::sched_getaffinity(0, sizeof everywhere, &everywhere) != 0)
    GTEST_SKIP() << "no CPU mask of this size here: " << std::strerror(errno);
  if (CPU_COUNT(&everywhere) < 2) GTEST_SKIP() << "one CPU to run on: no other to start the helper on";
  std::size_t first = 0;
  while (!CPU_ISSET(first, &everywhere)) ++first;
  cpu_set_t alone;
  CPU_ZERO(&alone);
  CPU_SET(first, &alone);
  struct seen {
    std::atomic<int> go{0};
    cpu_set_t mask;
    static void work(void* context) {
      auto* const self = static_cast<seen*>(context);
      while (self->go.load() == 0) std::this_thread::yield();
      CPU_ZERO(&self->mask);
      EXPECT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof self->mask, &self->mask), 0);
    }
  };
  const struct {
    const char* what;
    const cpu_set_t* callers;
    bool moved;
  } cases[] = {
      {"every CPU", &everywhere, true},
      {"one CPU", &alone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::sched_setaffinity(0, sizeof *c.callers, c.callers), 0);
    seen helper;
    helper_thread thread{};
    caught_start_masks = 0;
    caught_on_cpu = -1;
    catching_start_masks = 1;
    const int before = ::sched_getcpu();
    const bool started = start_helper(seen::work, &helper, &thread);
    const int after = ::sched_getcpu();
    catching_start_masks = 0;
    ASSERT_TRUE(started);
    helper.go = 1;
    join_helper(thread);
    EXPECT_EQ(caught_start_masks.load(), c.moved ? 1 : 0);
    if (c.moved && caught_start_masks.load() == 1) {
      // Every CPU of the caller's but one, and, where the caller was on
      // the same CPU before, during and after, that one.
      cpu_set_t left_out;
      CPU_XOR(&left_out, c.callers, &caught_start_mask);
      EXPECT_EQ(CPU_COUNT(&left_out), 1);
      cpu_set_t within;
      CPU_AND(&within, c.callers, &caught_start_mask);
      EXPECT_TRUE(CPU_EQUAL(&within, &caught_start_mask));
      if (before >= 0 && before == caught_on_cpu.load() && before == after) {
        EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(before), &left_out)) << "on CPU " << before;
      }
    }
    EXPECT_TRUE(CPU_EQUAL(&helper.mask, c.callers)) << CPU_COUNT(&helper.mask) << " CPUs";
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof everywhere, &everywhere), 0);
}
#endif

// The rule that picks reads: the faults a window of large folios takes
// against one of smaller pieces, and nothing measured.
TEST(ScanPathTest, ReadsOnlyWhereTheWindowFaultedPerPage) {
  constexpr std::size_t window = 4u << 20;
  const struct {
    std::int64_t faults;
    bool read;
  } cases[] = {
      {0, false},    // nothing measured, or all mapped at once
      {1, false},
      {2, false},    // at the limit: 2 MiB folios, each mapped whole
      {3, true},
      {4, true},     // 1 MiB folios: as fast mapped as read
      {64, true},    // cp's 64 KiB folios, or 4 KiB pages and the kernel's 64 KiB fault-around
      {1024, true},  // a fault per 4 KiB page
  };
  for (const auto& c : cases) EXPECT_EQ(prefer_reads(c.faults, window), c.read) << c.faults << " faults";
  // A sample smaller than a folio: its one fault (a 2 MiB folio, mapped
  // whole) maps on, a second shows smaller pieces.
  EXPECT_FALSE(prefer_reads(1, SAMPLE_SIZE));
  EXPECT_TRUE(prefer_reads(2, SAMPLE_SIZE));
  EXPECT_TRUE(prefer_reads(4, SAMPLE_SIZE));
  // A window larger than the default: its faults weighed against its size.
  EXPECT_FALSE(prefer_reads(8, 16u << 20));
  EXPECT_TRUE(prefer_reads(9, 16u << 20));
}

// The chosen path's way, stretch by stretch, a pure function of what was
// measured: large pieces keep mapping, small ones switch to reads; reads
// probe after their windows' worth, less often after each probe that
// shows small pieces again, as often as at first after one that shows
// large ones; a hole ends the reads with a probe.
TEST(ScanPathTest, EachStretchsWayFollowsWhatWasMeasured) {
  constexpr std::size_t W = 4u << 20;
  constexpr std::int64_t LARGE = 2, SMALL = 1024;  // faults of a 4 MiB window
  constexpr std::uint32_t F = FIRST_PROBE_WINDOWS;
  static_assert(F == 0, "a probe at once after a window of small pieces");
  constexpr std::uint32_t N = NO_PROBE_WINDOWS;
  const way_state mapping{scan_way::map, 0, F, false};
  const way_state reading{scan_way::read, 0, F, false};
  enum class event { mapped, read, hole };
  const struct {
    const char* what;
    way_state before;
    event what_happened;
    std::int64_t faults;  // mapped: the window's
    std::size_t bytes;
    way_state after;
  } cases[] = {
      {"the first window, large folios: mapping", first_way(), event::mapped, LARGE, W, mapping},
      {"the first window, 4 KiB pages: reads", first_way(), event::mapped, SMALL, W, reading},
      {"faults not counted: mapping", first_way(), event::mapped, -1, W, mapping},
      {"large, then small: reads", mapping, event::mapped, SMALL, W, reading},
      {"a short last window of small pieces: reads", mapping, event::mapped, 8, W / 8, reading},
      {"the first read after small pieces: a probe", reading, event::read, 0, W / 16, {scan_way::map, 0, F, true}},
      {"reads short of the probe: reads, counted", {scan_way::read, 0, 4, false}, event::read, 0, W,
       {scan_way::read, W, 4, false}},
      {"reads up to the probe: a probe", {scan_way::read, 3 * std::uint64_t{W}, 4, false}, event::read, 0, W,
       {scan_way::map, 0, 4, true}},
      {"the first probe of small pieces: a window's reads", {scan_way::map, 0, F, true}, event::mapped, SMALL, W,
       {scan_way::read, 0, 1, false}},
      {"a probe of small pieces: reads, twice as long", {scan_way::map, 0, 4, true}, event::mapped, SMALL, W,
       {scan_way::read, 0, 8, false}},
      {"a sample of small pieces: reads", mapping, event::mapped, 4, SAMPLE_SIZE, reading},
      {"a sample inside one large folio: mapping", mapping, event::mapped, 1, SAMPLE_SIZE, mapping},
      {"the first window, 1 MiB folios: reads", first_way(), event::mapped, 4, W, reading},
      {"the first window, 512 KiB folios: reads", first_way(), event::mapped, 8, W, reading},
      {"probes of small pieces: no longer than the most", {scan_way::map, 0, MAX_PROBE_WINDOWS, true}, event::mapped,
       SMALL, W, {scan_way::read, 0, MAX_PROBE_WINDOWS, false}},
      {"a probe of large folios: mapping, probes as at first", {scan_way::map, 0, MAX_PROBE_WINDOWS, true},
       event::mapped, LARGE, W, mapping},
      {"a hole while reading: a probe", {scan_way::read, W, 8, false}, event::hole, 0, 0,
       {scan_way::map, 0, 8, true}},
      {"a hole while mapping: mapping", mapping, event::hole, 0, 0, mapping},
      // Each of two workers: a probe at once after a first window of small
      // pieces, and no other: small pieces after it, or after large
      // folios, are read to the end.
      {"shared, the first window, large folios: mapping, no probe from now on", first_way(true), event::mapped,
       LARGE, W, {scan_way::map, 0, N, false, N, true}},
      {"shared, the first window, 4 KiB pages: a probe at once", first_way(true), event::mapped, SMALL, W,
       {scan_way::read, 0, F, false, N, true}},
      {"shared, the first read after it: the probe", {scan_way::read, 0, F, false, N, true}, event::read, 0, W / 16,
       {scan_way::map, 0, F, true, N, true}},
      {"shared, the probe, small pieces: reads, no probe", {scan_way::map, 0, F, true, N, true}, event::mapped,
       SMALL, W, {scan_way::read, 0, N, false, N, true}},
      {"shared, the probe, large folios: mapping", {scan_way::map, 0, F, true, N, true}, event::mapped, LARGE, W,
       {scan_way::map, 0, N, false, N, true}},
      {"shared, small pieces after large folios: reads, no probe", {scan_way::map, 0, N, false, N, true},
       event::mapped, SMALL, W, {scan_way::read, 0, N, false, N, true}},
      {"shared, reads as long as a file may be: reads", {scan_way::read, std::uint64_t{1} << 62, N, false, N, true},
       event::read, 0, W, {scan_way::read, (std::uint64_t{1} << 62) + W, N, false, N, true}},
      {"shared, a hole while reading: a probe", {scan_way::read, W, N, false, N, true}, event::hole, 0, 0,
       {scan_way::map, 0, N, true, N, true}},
      {"shared, that probe, small pieces: reads, no probe", {scan_way::map, 0, N, true, N, true}, event::mapped,
       SMALL, W, {scan_way::read, 0, N, false, N, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const way_state got = c.what_happened == event::mapped ? after_mapped_window(c.before, c.faults, c.bytes)
                          : c.what_happened == event::read ? after_reads(c.before, c.bytes, W)
                                                           : after_hole(c.before);
    EXPECT_EQ(got.way, c.after.way);
    EXPECT_EQ(got.read_since_probe, c.after.read_since_probe);
    EXPECT_EQ(got.probe_windows, c.after.probe_windows);
    EXPECT_EQ(got.probe, c.after.probe);
    EXPECT_EQ(got.first_probe_windows, c.after.first_probe_windows);
    EXPECT_EQ(got.shared, c.after.shared);
  }
}

// Fault counts that a test scripts: the Nth part of a mapped window that
// the scan measures takes the Nth number (the last one for every part
// after), as the scan counts before and after each; and how often it was
// asked. The windows here are smaller than a sample: one part each.
struct scripted_faults {
  std::vector<std::int64_t> per_window;
  std::int64_t calls = 0;
  std::int64_t total = 0;
};

std::int64_t scripted_count(void* context) {
  auto* const s = static_cast<scripted_faults*>(context);
  if (s->calls % 2 == 1) {
    const std::size_t window = static_cast<std::size_t>(s->calls / 2);
    s->total += s->per_window[window < s->per_window.size() ? window : s->per_window.size() - 1];
  }
  ++s->calls;
  return s->total;
}

// Through a file whose windows show small and large pieces as scripted,
// the chosen path changes way where they do, and every path gives the
// answer of reading every byte: a field in a stretch read, in a probe,
// across the seams where the way changes.
TEST_P(MappedScanTest, TheWayChangesWhereThePiecesDoWithTheSameAnswer) {
  const std::size_t w = 4 * page();
  constexpr std::int64_t SMALL = 1 << 20;  // faults: more than any window's pages
  constexpr std::int64_t NONE = -1;
  const struct {
    const char* what;
    std::vector<std::int64_t> faults;
    std::int64_t field_at;  // NONE: no field
    std::int64_t mapped;    // windows the chosen path maps, where there is no field
  } cases[] = {
      // mapped: windows 0 and 1, the probe at 3 (window 2 read), 4 to 11
      {"large, small, reads, a probe of large, mapping", {0, SMALL, 0}, NONE, 11},
      // probes at windows 2, 4 and 7, reads between: 1, 3, 5 and 6, 8 to 11
      {"small all through: probes ever further apart", {SMALL}, NONE, 4},
      {"small, then large from the first probe on", {SMALL, 0}, NONE, 11},
      {"a field in the stretch read", {0, SMALL, 0}, static_cast<std::int64_t>(3 * w + 10), 0},
      {"a field across the seam from mapped to read", {0, SMALL, 0}, static_cast<std::int64_t>(2 * w - 10), 0},
      {"a field across the seam from read to the probe", {0, SMALL, 0}, static_cast<std::int64_t>(6 * w - 10), 0},
      {"a field in the window after the probe", {0, SMALL, 0}, static_cast<std::int64_t>(7 * w + 5), 0},
  };
  const std::filesystem::path file = path("ways.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes(12 * w, '.');
    if (c.field_at != NONE) bytes = with_placeholder(bytes, static_cast<std::size_t>(c.field_at));
    testing::write_file(file, bytes);
    scripted_faults script{c.faults};
    const fault_counter counter{scripted_count, &script};
    const scan_result r = scan_file(file, w, 4096, &counter);
    if (c.field_at == NONE) {
      EXPECT_EQ(r.status, scan_status::not_found);
      // Counted before and after each window the chosen path mapped; the
      // forced paths count nothing, and where nothing maps, nothing is.
      const std::int64_t want = GetParam() == scan_path::chosen && map_granularity() != 0 ? 2 * c.mapped : 0;
      EXPECT_EQ(script.calls, want);
    } else {
      ASSERT_EQ(r.status, scan_status::found);
      EXPECT_EQ(r.offset, c.field_at);
    }
  }
}

// A window larger than a sample: its first SAMPLE_SIZE bytes are searched
// alone, then the rest, or the rest is read; a field across the sample's
// end is found at every split, either way, on every path.
TEST_P(MappedScanTest, AFieldAcrossTheSamplesEndIsFound) {
  const std::size_t w = 2 * SAMPLE_SIZE;
  ASSERT_EQ(w % page(), 0u);
  const std::filesystem::path file = path("sampled.bin");
  const std::string blank(3 * w, '.');
  for (const std::int64_t sample_faults : {std::int64_t{0}, std::int64_t{1} << 20}) {
    for (std::size_t at = w + SAMPLE_SIZE - STAMP_FIELD_SIZE; at <= w + SAMPLE_SIZE; ++at) {
      SCOPED_TRACE(std::to_string(sample_faults) + " faults in the sample, field at " + std::to_string(at));
      testing::write_file(file, with_placeholder(blank, at));
      // The first window large, the second's sample as scripted, the rest large.
      scripted_faults script{{0, 0, sample_faults, 0}};
      const fault_counter counter{scripted_count, &script};
      const scan_result r = scan_file(file, w, 4096, &counter);
      ASSERT_EQ(r.status, scan_status::found);
      EXPECT_EQ(r.offset, static_cast<std::int64_t>(at));
    }
  }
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
