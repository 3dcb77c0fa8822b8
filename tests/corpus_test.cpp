// Replays the committed fuzz corpus through the fuzz target's own check,
// so every platform's search variants and file scan meet those inputs, on
// builds without libFuzzer too.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/scan_check.hpp"
#include "platform.hpp"
#include "test_util.hpp"

namespace stamptag {
namespace {

using CorpusTest = testing::TempDirTest;

TEST_F(CorpusTest, CommittedInputsPassTheFuzzCheck) {
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(STAMPTAG_FUZZ_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string input = testing::read_file(entry.path());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    fuzzing::fuzz_input in{};
    if (!fuzzing::decode(bytes, input.size(), &in)) continue;
    EXPECT_EQ(fuzzing::check_searches(in), "");
    const std::filesystem::path file = path("contents.bin");
    testing::write_file(file, std::string(reinterpret_cast<const char*>(in.data), in.size));
    file_handle f{};
    ASSERT_TRUE(open_for_update(file.string().c_str(), &f));
    EXPECT_EQ(fuzzing::check_file_scan(in, f), "");
    EXPECT_TRUE(close_file(f));
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "no corpus in " << STAMPTAG_FUZZ_CORPUS;
}

}  // namespace
}  // namespace stamptag
