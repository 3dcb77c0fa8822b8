// Running the built tool from the end-to-end tests (POSIX: fork, exec and
// pipes), and what its runs must show.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace stamptag::testing {

// A copy of the built tool in |dir|, which every user may enter: the
// build tree may lie where an unprivileged user cannot.
std::string tool_copy(const std::filesystem::path& dir);

// True when the tool runs through an emulator (a cross build's tests).
inline bool under_emulator() { return STAMPTAG_EMULATOR[0] != '\0'; }

// A run of the tool with everything a test may want to vary.
struct run_options {
  std::vector<std::string> args;  // after the program name
  std::string program = STAMPTAG_BINARY;
  std::string tz = "UTC0";
  bool unprivileged = false;  // run as uid/gid 65534 when we are root
  long long file_size_limit = -1;  // RLIMIT_FSIZE, with SIGXFSZ ignored
  std::vector<std::string> env = {};  // further NAME=value settings
  bool close_stdout = false;  // start the tool with descriptor 1 closed
  // Standard output is a pipe whose reader has already gone.
  bool stdout_reader_gone = false;
};

struct run_result {
  bool exited = false;  // false when killed by a signal
  int status = -1;
  std::string out;
  std::string err;
};

// A started run, to finish with finish_tool; lets tests run many at once.
struct running_tool {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

running_tool start_tool(const run_options& options);
run_result finish_tool(running_tool& tool);
run_result run_tool(const run_options& options);

// Checks what every run of the tool must hold: it exited by itself, with
// status 0, and wrote nothing to standard error.
void expect_clean_exit(const run_result& r);

// The tool's messages, each with its newline; patching and not_found
// include the Scanning line before them.
std::string scanning(const std::string& name);
std::string patching(const std::string& name, const std::string& hex);
std::string not_found(const std::string& name);
std::string cannot_open(const std::string& name);
std::string write_error(const std::string& name);

// The stamp the tool should write for |t| seconds since the epoch in a zone
// |utc_offset| seconds east of UTC.
std::string expected_stamp(std::time_t t, long utc_offset);

// True when |field| is the stamp of some second in [from, to] in that zone.
bool is_stamp_between(const std::string& field, std::time_t from,
                      std::time_t to, long utc_offset);

// Checks that |after| is |before| with the field at |offset| stamped at
// some second in [from, to] in that zone, and every other byte the same.
void expect_only_field_stamped(const std::string& before, const std::string& after,
                               std::size_t offset, std::time_t from, std::time_t to,
                               long utc_offset = 0);

}  // namespace stamptag::testing
