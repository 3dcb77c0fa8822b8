/*
 * Gives each test a private scratch directory, made before the test body and removed after it,
 * along with helpers that read and write whole files byte for byte and plant a placeholder in a
 * buffer.
 */
#include "test_util.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "field.hpp"

namespace stamptag::testing {

void TempDirTest::SetUp() {
  // A fresh name per test: the clock and a counter, retried on a clash.
  static unsigned counter = 0;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::filesystem::path candidate =
        base / ("stamptag-test-" + std::to_string(now % 1000000007) + "-" + std::to_string(++counter));
    std::error_code ec;
    // create_directory returns false for a name that already exists, so dir_ stays empty and the
    // loop tries the next count.
    if (std::filesystem::create_directory(candidate, ec)) dir_ = candidate;
  }
  ASSERT_FALSE(dir_.empty()) << "cannot make a temporary directory in " << base;
  // The unprivileged runs must be able to reach files in here.
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
}

void TempDirTest::TearDown() {
  // TearDown runs even when SetUp failed, and then there is nothing to remove.
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(in.good()) << "cannot read " << p;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so a late write error still reaches the check below.
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << p;
}

std::string with_placeholder(std::string bytes, std::size_t offset) {
  // Overwrites in place; within 28 bytes of the end the result grows: 100 bytes at offset 90
  // become 118.
  bytes.replace(offset, STAMP_FIELD_SIZE, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE);
  return bytes;
}

}  // namespace stamptag::testing
