/*
 * Runs the tool under test, and a helper program, as child processes and checks what they print
 * and write. A test calls run_tool, or start_tool and then finish_tool to act while the tool runs.
 * start_tool applies the options inside the forked child and hands back the pid and two pipe ends,
 * which finish_tool drains before it collects the exit status. start_helper and stop_helper form a
 * similar pair over the helper's standard input and output. The rest composes expected messages
 * and checks that a patched file differs in its stamp field alone.
 */
#include "tool_run.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "field.hpp"

namespace stamptag::testing {

std::string tool_copy(const std::filesystem::path& dir) {
  const std::filesystem::path copy = dir / "stamptag-copy";
  std::filesystem::copy_file(STAMPTAG_BINARY, copy,
                             std::filesystem::copy_options::overwrite_existing);
  // Lets a run that has dropped to uid 65534 execute the copy.
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  return copy.string();
}

namespace {

// For the child between fork and exec. In start_tool descriptor 2 is already the error pipe, so
// the message ends up in the result's err. _exit skips the exit handlers and stdio buffers
// inherited from the test process.
[[noreturn]] void child_fail(const char* what) {
  const char* msg = std::strerror(errno);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, ": ", 2);
  (void)!::write(2, msg, std::strlen(msg));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

// The emulator's words, then |program| and |args|: how the tool's
// platform runs it.
std::vector<std::string> through_emulator(const std::string& program,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> words;
  const std::string emulator = STAMPTAG_EMULATOR;
  // Words are separated by '|'. "a|-b" gives "a" (bar 1, from becomes 2), then "-b": find returns
  // npos, min cuts it to 4, and from becomes 5, which ends the loop. An empty string adds no
  // words, so the program runs directly.
  for (std::size_t from = 0; from < emulator.size();) {
    const std::size_t bar = std::min(emulator.find('|', from), emulator.size());
    words.push_back(emulator.substr(from, bar - from));
    from = bar + 1;
  }
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// execvp's view of |words|, which must outlive it.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits for |pid| to end, through interrupts; its wait status.
int wait_for(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

}  // namespace

// Blocks until the helper has printed a line, and returns it without its line ending. An empty
// result can mean a pipe or fork failure, where *helper is left as it was, or a helper that ended
// without printing.
std::string start_helper(const std::vector<std::string>& args, running_helper* helper) {
  std::vector<std::string> words = through_emulator(STAMPTAG_HOLD_FILE, args);
  const std::vector<char*> argv = argv_of(words);
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC drops the original ends at exec, while the copies dup2 puts on 0 and 1 stay open.
  // Otherwise the helper would itself hold a write end of in_pipe and never see end of file on its
  // input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return "";
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return "";
  }
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::alarm(120);
    ::execvp(argv[0], argv.data());
    child_fail("execv");
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  *helper = {pid, in_pipe[1], out_pipe[0]};
  std::string line;
  char ch = 0;
  while (::read(helper->out_fd, &ch, 1) == 1 && ch != '\n') line += ch;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool stop_helper(running_helper& helper) {
  // A pid of -1 marks a helper already stopped, so a second call neither closes the descriptors
  // nor waits again.
  if (helper.pid < 0) return false;
  ::close(helper.in_fd);
  ::close(helper.out_fd);
  // Comes after the closes: a helper that reads until end of file would otherwise never end, and
  // this wait would not return.
  const int wstatus = wait_for(helper.pid);
  helper.pid = -1;
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

running_tool start_tool(const run_options& options) {
  // Through the emulator of a cross build, when there is one.
  std::vector<std::string> words = through_emulator(options.program, options.args);
  const std::vector<char*> argv = argv_of(words);
  const std::string tz = "TZ=" + options.tz;

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    // open returns 0 when the runner had no standard input; closing it then would undo the
    // redirection.
    if (null_in > 0) ::close(null_in);
    // putenv keeps the pointer, not a copy, so tz and the strings in options.env must stay alive
    // until exec.
    if (::putenv(const_cast<char*>(tz.c_str())) != 0) child_fail("putenv");
    for (const std::string& e : options.env)
      if (::putenv(const_cast<char*>(e.c_str())) != 0) child_fail("putenv");
    if (options.file_size_limit >= 0) {
      // As a shell's ulimit -f sets it: SIGXFSZ keeps its default action,
      // which the tool must ignore itself to see EFBIG. Windows has no such
      // signal, and a Windows tool cannot ignore the one that would end
      // Wine's process: for it, the signal is ignored here.
      std::signal(SIGXFSZ, TOOL_IS_WINDOWS ? SIG_IGN : SIG_DFL);
      const rlimit lim{static_cast<rlim_t>(options.file_size_limit),
                       static_cast<rlim_t>(options.file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) child_fail("setrlimit");
    }
    if (options.open_files_limit >= 0) {
      // Nothing but standard input, output and error: the runner may hold
      // descriptors of its own that the child inherits.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      // The limit bounds descriptor numbers: with 0 to 2 in use, a limit of 4 leaves room for one
      // more, number 3.
      const rlimit lim{static_cast<rlim_t>(options.open_files_limit),
                       static_cast<rlim_t>(options.open_files_limit)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) child_fail("setrlimit");
    }
    if (options.unprivileged && ::geteuid() == 0) {
      // Groups go before the user: after setuid the process no longer has the right to change
      // them.
      if (::setgroups(0, nullptr) != 0) child_fail("setgroups");
      if (::setgid(65534) != 0) child_fail("setgid");
      if (::setuid(65534) != 0) child_fail("setuid");
    }
    if (options.close_stdout) ::close(1);
    if (options.stdout_reader_gone) {
      // Writing to a pipe whose read end is closed raises SIGPIPE, or fails with EPIPE if the
      // signal is ignored.
      int gone[2];
      if (::pipe(gone) != 0) child_fail("pipe");
      ::close(gone[0]);
      if (::dup2(gone[1], 1) != 1) child_fail("dup2");
      ::close(gone[1]);
      std::signal(SIGPIPE, SIG_DFL);  // as a shell would start it
    }
    ::alarm(60);  // a hung tool fails its test instead of stalling the suite
    ::execvp(argv[0], argv.data());
    child_fail("execv");
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now; while they stayed open, finish_tool would never
  // reach end of file.
  return {pid, out_pipe[0], err_pipe[0]};
}

// Reads both pipes together, because draining one to its end first could leave the tool blocked on
// the other once that is full. For the same reason the wait for its exit comes last.
run_result finish_tool(running_tool& tool) {
  run_result result;
  if (tool.pid < 0) return result;
  pollfd fds[2] = {{tool.out_fd, POLLIN, 0}, {tool.err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive without POLLIN, so any event leads to a read, whose 0 then marks the
      // end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores an entry with a negative descriptor, so the loop goes on with the other
        // pipe.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  const int wstatus = wait_for(tool.pid);
  tool.pid = -1;
  result.exited = WIFEXITED(wstatus);
  // An exit with code 3 gives exited true and status 3; a kill by SIGKILL gives exited false and
  // status 9.
  result.status = result.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return result;
}

run_result run_tool(const run_options& options) {
  running_tool tool = start_tool(options);
  return finish_tool(tool);
}

// An empty cause text demands empty error output. Otherwise the message must match in full, except
// for a Windows tool, where the system's own wording is left open.
void expect_clean_exit(const run_result& r, const expected_cause& cause) {
  EXPECT_TRUE(r.exited) << "killed by signal " << r.status;
  EXPECT_EQ(r.status, 0);
  if (cause.text.empty()) {
    EXPECT_EQ(r.err, "");
    return;
  }
  const std::string head = "stamptag: " + cause.name + ": ";
  if (!TOOL_IS_WINDOWS) {
    EXPECT_EQ(r.err, head + cause.text + NL);
    return;
  }
  // One line, the name, and some words of the system's.
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), head.size() + NL.size()) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

std::string scanning(const std::string& name) { return "Scanning " + name + "..." + NL; }
// hex is inserted as given, so the caller supplies any prefix or padding.
std::string patching(const std::string& name, const std::string& hex) {
  return scanning(name) + "Patching " + name + " at offset " + hex + NL;
}
std::string not_found(const std::string& name) {
  return scanning(name) + "Could not find target in " + name + NL;
}
std::string cannot_open(const std::string& name) { return "ERROR: Unable to open " + name + NL; }
std::string write_error(const std::string& name) { return "ERROR: Unable to write " + name + NL; }

void expect_only_field_stamped(const std::string& before, const std::string& after,
                               std::size_t offset, std::time_t from, std::time_t to,
                               long utc_offset) {
  // Stops here on a size mismatch, before the slices below are compared.
  ASSERT_EQ(after.size(), before.size());
  const std::string field = after.substr(offset, STAMP_FIELD_SIZE);
  EXPECT_TRUE(is_stamp_between(field, from, to, utc_offset)) << field;
  EXPECT_EQ(after.substr(0, offset), before.substr(0, offset));
  EXPECT_EQ(after.substr(offset + STAMP_FIELD_SIZE), before.substr(offset + STAMP_FIELD_SIZE));
}

std::string expected_stamp(std::time_t t, long utc_offset) {
  // Shifting the time and formatting it as UTC gives local wall time without touching TZ: t = 0
  // with an offset of 19800 seconds yields "COMPILED ON 01/01/70 - 05:30".
  const std::time_t shifted = t + utc_offset;
  std::tm tm{};
  ::gmtime_r(&shifted, &tm);
  unsigned char record[STAMP_FIELD_SIZE];
  format_stamp(tm, record);
  return std::string(reinterpret_cast<const char*>(record), STAMP_FIELD_SIZE);
}

bool is_stamp_between(const std::string& field, std::time_t from,
                      std::time_t to, long utc_offset) {
  // Tries each second, both ends included, since the stamp may fall anywhere in the run. A run
  // from 10:00:59 to 10:01:00 accepts either minute; from later than to accepts nothing.
  for (std::time_t t = from; t <= to; ++t)
    if (field == expected_stamp(t, utc_offset)) return true;
  return false;
}

}  // namespace stamptag::testing
