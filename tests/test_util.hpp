// Helpers shared by the tests on every platform: a per-test temporary
// directory, file contents as strings, files with the placeholder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// The placeholder as a string, for building test files.
inline const std::string PLACEHOLDER(PLACEHOLDER_TEXT, STAMP_FIELD_SIZE);

// |bytes| with the placeholder written at |offset|.
std::string with_placeholder(std::string bytes, std::size_t offset);

}  // namespace stamptag::testing
