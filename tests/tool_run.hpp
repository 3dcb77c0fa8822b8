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

// True when the tool is a Windows program (run under Wine); its standard
// output is in text mode, so each line ends in CR LF.
inline constexpr bool TOOL_IS_WINDOWS = STAMPTAG_TOOL_IS_WINDOWS != 0;
inline const std::string NL = TOOL_IS_WINDOWS ? "\r\n" : "\n";

// The usage line.
inline const std::string USAGE = "USAGE: STAMPTAG filename" + NL;

// A run of the tool with everything a test may want to vary.
struct run_options {
  std::vector<std::string> args;  // after the program name
  std::string program = STAMPTAG_BINARY;
  std::string tz = "UTC0";
  bool unprivileged = false;  // run as uid/gid 65534 when we are root
  long long file_size_limit = -1;  // RLIMIT_FSIZE, SIGXFSZ at its default
  long long open_files_limit = -1;  // RLIMIT_NOFILE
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

// A helper program of the tool's platform (STAMPTAG_HOLD_FILE), started
// through the emulator, that runs until stop_helper closes its input.
struct running_helper {
  int pid = -1;
  int in_fd = -1;
  int out_fd = -1;
};

// Starts the helper with |args| and waits for its first line, which it
// returns (empty when the helper ended first).
std::string start_helper(const std::vector<std::string>& args, running_helper* helper);
// Closes the helper's input and waits for it; true when it exited with 0.
bool stop_helper(running_helper& helper);

// The line the tool writes to standard error after an ERROR line about
// |name| whose cause the system gave: "stamptag: NAME: TEXT". |text| is
// the POSIX wording (strerror's, or the tool's own); an empty |text| means
// no line at all.
struct expected_cause {
  std::string name;
  std::string text;
};

// Checks what every run of the tool must hold: it exited by itself, with
// status 0, and wrote nothing to standard error but |cause|'s line. A
// Windows tool words a cause as the system does (Wine's texts): for one,
// only the line's form is checked.
void expect_clean_exit(const run_result& r, const expected_cause& cause = {});

// The tool's messages, each with its line end (NL); patching and not_found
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
