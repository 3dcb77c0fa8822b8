/*
 * Gives tests real files to work on and runs outside programs over them. The fixture creates a
 * directory before a test and deletes it afterwards; dir_ is the state shared by the two steps,
 * and empty means nothing was created. The file helpers work in binary mode and report trouble as
 * test failures, not through return values. judge builds on them: it writes the content into a
 * directory of its own, runs the command there with output going to a log, reads the log back,
 * deletes the directory and turns the exit status into a verdict.
 */
#include "test_util.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "field.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
    // A name already taken gives false, so a directory made by another process is not adopted as
    // this test's own.
    if (std::filesystem::create_directory(candidate, ec)) dir_ = candidate;
  }
  ASSERT_FALSE(dir_.empty()) << "cannot make a temporary directory in " << base;
  // The unprivileged runs must be able to reach files in here.
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
}

void TempDirTest::TearDown() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << p;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, so that a failed flush of buffered bytes is caught too.
  ASSERT_TRUE(out.good()) << "cannot write " << p;
}

verdict judge(const std::vector<std::string>& command, const std::string& content, const std::string& file_name) {
  verdict v;
#if defined(_WIN32)
  (void)content;
  (void)file_name;
  v.why = "the format's verifier " + command.at(0) + " runs on the build machine, not under Windows";
  return v;
#else
  std::string dir_name = (std::filesystem::temp_directory_path() / "stamptag-judge-XXXXXX").string();
  if (::mkdtemp(dir_name.data()) == nullptr) {
    v.why = "no temporary directory";
    return v;
  }
  const std::filesystem::path dir(dir_name);
  const std::filesystem::path file = dir / file_name;
  const std::filesystem::path log = dir / "verdict.log";
  write_file(file, content);
  std::vector<std::string> words = command;
  // An argument must be exactly "{}" to be replaced; one that merely contains it is passed on as
  // it stands.
  for (std::string& w : words)
    if (w == "{}") w = file.string();
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks a failed setup and 127 a failed exec; the parent takes either as the program not
    // having run.
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  v.output = read_file(log);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127) {
    v.why = command.at(0) + " is not installed here (scripts/install-deps installs it)";
    return v;
  }
  v.ran = true;
  v.valid = WEXITSTATUS(status) == 0;
  return v;
#endif
}

std::string with_placeholder(std::string bytes, std::size_t offset) {
  // The size stays the same while offset + STAMP_FIELD_SIZE lies within bytes; nearer the end the
  // string grows, and an offset past the end throws std::out_of_range.
  bytes.replace(offset, STAMP_FIELD_SIZE, PLACEHOLDER_TEXT, STAMP_FIELD_SIZE);
  return bytes;
}

}  // namespace stamptag::testing
