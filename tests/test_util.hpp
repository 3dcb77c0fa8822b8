// Helpers shared by the tests on every platform: a per-test temporary
// directory, file contents as strings, files with the placeholder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "field.hpp"

namespace stamptag::testing {

// Gives each test a fresh directory, removed after the test whether or not
// its assertions held.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A format's own verifier run on |content|, written to a file named
// |file_name| in a fresh directory: |command| is the program and its
// arguments, "{}" standing for that file. Where it cannot run here (not a
// POSIX system, the program not installed), |ran| is false and |why| says
// so.
struct verdict {
  bool ran = false;
  bool valid = false;  // the program exited with 0
  std::string output;  // its standard output and error
  std::string why;
};
verdict judge(const std::vector<std::string>& command, const std::string& content, const std::string& file_name);

// The placeholder as a string, for building test files.
inline const std::string PLACEHOLDER(PLACEHOLDER_TEXT, STAMP_FIELD_SIZE);

// |bytes| with the placeholder written at |offset|.
std::string with_placeholder(std::string bytes, std::size_t offset);

}  // namespace stamptag::testing
