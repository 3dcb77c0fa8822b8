// The tool under hostile conditions: many runs at once, files that change
// size while they are scanned, and files past 4 GiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "field.hpp"
#include "tool_run.hpp"

namespace stamptag {
namespace {

namespace fs = std::filesystem;
using testing::expect_clean_exit;
using testing::expect_only_field_stamped;
using testing::finish_tool;
using testing::is_stamp_between;
using testing::not_found;
using testing::patching;
using testing::PLACEHOLDER;
using testing::read_file;
using testing::run_options;
using testing::run_result;
using testing::start_tool;
using testing::with_placeholder;
using testing::write_error;
using testing::write_file;

using FaultTest = testing::TempDirTest;

// Every run gets a file of its own, so nothing here depends on turn-taking; what is checked is
// that runs going on together do not mix up files, offsets or output.
TEST_F(FaultTest, SixtyFourRunsOnSixtyFourFiles) {
  constexpr int RUNS = 64;
  std::vector<std::string> names, before;
  std::vector<testing::running_tool> tools;
  for (int i = 0; i < RUNS; ++i) {
    names.push_back(path(std::to_string(i) + ".bin").string());
    // Size and offset both vary with i, so a result checked against the wrong file does not match.
    // Run 0 has its field at offset 0 of 4096 filler bytes, run 63 at 3843 of 10207; at least 4096
    // bytes of filler length lie past each offset.
    before.push_back(with_placeholder(std::string(4096 + 97 * i, '.'), 61 * i));
    write_file(names.back(), before.back());
  }
  const std::time_t from = std::time(nullptr);
  // All runs are started before the first is waited for. Calling finish_tool inside this loop
  // would make them run one after another and the test would lose its point.
  for (int i = 0; i < RUNS; ++i) tools.push_back(start_tool(run_options{{names[i]}}));
  std::vector<run_result> results;
  for (auto& t : tools) results.push_back(finish_tool(t));
  // Taken after the last run has finished, so from and to enclose the moment of every stamp,
  // however the runs were scheduled.
  const std::time_t to = std::time(nullptr);
  for (int i = 0; i < RUNS; ++i) {
    SCOPED_TRACE(names[i]);
    expect_clean_exit(results[i]);
    char hex[32];
    // The tool reports offsets in lower-case hex without a prefix: for i = 1 the offset 61 gives
    // "3d", for i = 63 it is "f03".
    std::snprintf(hex, sizeof hex, "%x", 61 * i);
    EXPECT_EQ(results[i].out, patching(names[i], hex));
    expect_only_field_stamped(before[i], read_file(names[i]), 61 * static_cast<std::size_t>(i),
                              from, to);
  }
}

TEST_F(FaultTest, EightRunsOnOneFileLeaveOneValidStamp) {
  const std::string name = path("shared.bin").string();
  const std::size_t at = 300000;
  const std::string before = with_placeholder(std::string(600000, '.'), at);
  write_file(name, before);
  const std::time_t from = std::time(nullptr);
  std::vector<testing::running_tool> tools;
  for (int i = 0; i < 8; ++i) tools.push_back(start_tool(run_options{{name}}));
  int patching_runs = 0;
  for (auto& t : tools) {
    const run_result r = finish_tool(t);
    // A run that finds no placeholder left must also exit cleanly, so this check comes before the
    // two outcomes are told apart.
    expect_clean_exit(r);
    // Each run either saw the placeholder or an earlier run's stamp.
    if (r.out == patching(name, "493e0")) {
      ++patching_runs;
    } else {
      EXPECT_EQ(r.out, not_found(name));
    }
  }
  const std::time_t to = std::time(nullptr);
  // The runs take turns: one stamps, the others find its stamp.
  EXPECT_EQ(patching_runs, 1);
  expect_only_field_stamped(before, read_file(name), at, from, to);
}

// As many runs at once as the file holds placeholders: taking turns, each
// stamps one of its own, and none is left.
TEST_F(FaultTest, TwentyRunsOnOneFileStampTwentyPlaceholders) {
  constexpr int RUNS = 20;
  constexpr std::size_t SPACING = 200000;  // 4 MiB in all
  // The first field is at 1000 and the last at 3801000, in a file whose filler is 4001000 bytes
  // long.
  const auto field_at = [](int i) { return 1000 + static_cast<std::size_t>(i) * SPACING; };
  const std::string name = path("many.bin").string();
  std::string before(RUNS * SPACING + 1000, '.');
  for (int i = 0; i < RUNS; ++i) before = with_placeholder(before, field_at(i));
  write_file(name, before);
  const std::time_t from = std::time(nullptr);
  std::vector<testing::running_tool> tools;
  for (int i = 0; i < RUNS; ++i) tools.push_back(start_tool(run_options{{name}}));
  std::vector<std::string> outputs;
  for (auto& t : tools) {
    const run_result r = finish_tool(t);
    expect_clean_exit(r);
    outputs.push_back(r.out);
  }
  const std::time_t to = std::time(nullptr);
  std::vector<std::string> expected;
  for (int i = 0; i < RUNS; ++i) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", field_at(i));
    expected.push_back(patching(name, hex));
  }
  // Which run stamps which field depends on scheduling, so both lists are sorted before comparing.
  // Duplicates survive sorting: two runs reporting the same offset would still fail.
  std::sort(outputs.begin(), outputs.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(outputs, expected) << "each placeholder stamped by exactly one run";
  const std::string after = read_file(name);
  // Must stop the test on a mismatch, since the substr and replace calls below rely on the offsets
  // lying inside the file.
  ASSERT_EQ(after.size(), before.size());
  // Each field in this copy is set back to the placeholder, so one comparison with the original
  // covers all bytes between the fields.
  std::string outside_fields = after;
  for (int i = 0; i < RUNS; ++i) {
    EXPECT_TRUE(is_stamp_between(after.substr(field_at(i), STAMP_FIELD_SIZE), from, to, 0))
        << "field " << i;
    outside_fields.replace(field_at(i), STAMP_FIELD_SIZE, PLACEHOLDER);
  }
  EXPECT_TRUE(outside_fields == before) << "a byte outside the fields changed";
}

TEST_F(FaultTest, PlaceholderPastFourGibibytes) {
  // 5 GiB plus 16. Cut to 32 bits it would be 0x40000010, so a truncated offset shows up in the
  // reported hex and in the bytes read back.
  constexpr off_t AT = 0x140000010;
  constexpr off_t SIZE = AT + 4096;
  const std::string name = path("sparse.bin").string();
  {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data, so on a file system with sparse files only the blocks
    // touched by the pwrite below take up space.
    ASSERT_EQ(::ftruncate(fd, SIZE), 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE, AT),
              static_cast<ssize_t>(STAMP_FIELD_SIZE));
    ASSERT_EQ(::close(fd), 0);
  }
  struct stat st{};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so more than 2048 of them, 1 MiB, means the holes were
  // really allocated.
  if (st.st_blocks * 512 > (1 << 20))
    GTEST_SKIP() << "the temporary directory does not keep files sparse ("
                 << st.st_blocks * 512 << " bytes allocated)";
  const std::time_t from = std::time(nullptr);
  const run_result r = testing::run_tool(run_options{{name}});
  const std::time_t to = std::time(nullptr);
  expect_clean_exit(r);
  EXPECT_EQ(r.out, patching(name, "140000010"));
  struct stat after{};
  ASSERT_EQ(::stat(name.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, SIZE);
  // Writing into a hole would allocate blocks, which the size alone does not reveal. Stray writes
  // inside the field's own block escape this check, hence the look at its neighbours below.
  EXPECT_EQ(after.st_blocks, st.st_blocks) << "something besides the field was written";
  const int fd = ::open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Room for the field and 32 bytes on either side, which must still read as zeros because nothing
  // was ever written there.
  std::string around(STAMP_FIELD_SIZE + 64, 'x');
  ASSERT_EQ(::pread(fd, around.data(), around.size(), AT - 32), static_cast<ssize_t>(around.size()));
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(is_stamp_between(around.substr(32, STAMP_FIELD_SIZE), from, to, 0));
  EXPECT_EQ(around.substr(0, 32), std::string(32, '\0'));
  EXPECT_EQ(around.substr(32 + STAMP_FIELD_SIZE), std::string(32, '\0'));
}

}  // namespace
}  // namespace stamptag
