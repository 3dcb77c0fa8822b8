// End-to-end: the built tool on real files. Every run is checked for its
// whole standard output, an empty standard error and exit status 0, and
// every file for every byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "field.hpp"
#include "scan.hpp"
#include "tool_run.hpp"

namespace stamptag {
namespace {

namespace fs = std::filesystem;
using testing::cannot_open;
using testing::not_found;
using testing::patching;
using testing::PLACEHOLDER;
using testing::read_file;
using testing::run_options;
using testing::run_tool;
using testing::scanning;
using testing::with_placeholder;
using testing::write_file;

// Runs the tool and checks what every run must hold, with |cause| on
// standard error; returns its output.
std::string run_ok(const run_options& options, const testing::expected_cause& cause = {}) {
  const testing::run_result r = run_tool(options);
  testing::expect_clean_exit(r, cause);
  return r.out;
}

// Why a refusal came about, as strerror words it.
constexpr char NO_SUCH_FILE[] = "No such file or directory";
constexpr char NOT_REGULAR[] = "Not a regular file";
constexpr char TOO_LARGE[] = "File too large";
constexpr char IO_ERROR[] = "Input/output error";
// Why a write that would lose the file's setuid bit or capabilities is
// refused, in the tool's words.
constexpr char MODE_CAUSE[] = "The write would clear setuid or setgid, which only the file's owner (in the "
                              "file's group, for setgid) or root may set again";
constexpr char CAPABILITIES_CAUSE[] = "The write would remove the file's capabilities, which only root may set again";

// A run of the tool on |file| as root without the capabilities |dropped|
// names (setpriv's --bounding-set list, "-fsetid,-fowner"), as a
// container's root may be.
run_options without_capabilities(const char* dropped, const std::string& file) {
  run_options options{{"--bounding-set", dropped, STAMPTAG_BINARY, file}};
  options.program = "/usr/bin/setpriv";
  return options;
}

std::string run_ok(const std::string& file) { return run_ok(run_options{{file}}); }

// Why the preloaded fake C library cannot reach the tool here; nullptr
// when it can.
const char* why_no_preload() {
  if (testing::TOOL_IS_WINDOWS)
    return "the fakes are an LD_PRELOAD library, which a Windows program never loads";
  if (testing::under_emulator() &&
      std::string(STAMPTAG_EMULATOR).find("qemu-") == std::string::npos)
    return "the fakes are preloaded through qemu-user only, not " STAMPTAG_EMULATOR;
  return nullptr;
}

// The environment that preloads the fake, with its |setting|.
std::vector<std::string> preload_env(const std::string& setting, const std::string& faults = "") {
  // Under qemu-user, LD_PRELOAD would reach qemu's own loader too, which
  // cannot load the target's library and says so on standard error; qemu
  // hands QEMU_SET_ENV to the target alone.
  std::vector<std::string> env = {std::string(testing::under_emulator() ? "QEMU_SET_ENV=" : "") +
                                      "LD_PRELOAD=" STAMPTAG_FAKE_LIBC,
                                  setting,
                                  // a sanitizer runtime would otherwise insist on loading first
                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
  // The scan's way through the file, where a row is about one: whatever
  // the page cache (or a sanitizer's shadow pages) would make it choose.
  if (!faults.empty()) env.push_back("STAMPTAG_TEST_FAULTS=" + faults);
  return env;
}

class CliTest : public testing::TempDirTest {
 protected:
  // Runs the tool on |file| and checks that it stamped |offset| with the
  // current time in a zone |utc_offset| seconds east, leaving every other
  // byte of |before| as it was.
  void expect_stamped(const run_options& options, const fs::path& file,
                      const std::string& before, std::size_t offset,
                      const std::string& hex, long utc_offset = 0) {
    const std::time_t from = std::time(nullptr);
    EXPECT_EQ(run_ok(options), patching(options.args.at(0), hex));
    const std::time_t to = std::time(nullptr);
    testing::expect_only_field_stamped(before, read_file(file), offset, from, to, utc_offset);
  }
  void expect_stamped(const fs::path& file, const std::string& before,
                      std::size_t offset, const std::string& hex) {
    expect_stamped(run_options{{file.string()}}, file, before, offset, hex);
  }
};

TEST_F(CliTest, RefusalsPrintOneLineAndTouchNothing) {
  const std::string content = with_placeholder(std::string(64, '.'), 3);
  const fs::path file = path("target.bin");
  write_file(file, content);
  const fs::path fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct refusal {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    testing::expected_cause cause = {};
  };
  const std::string missing = path("nope").string();
  std::vector<refusal> cases = {
      // no file named
      {"no argument", {}, testing::USAGE},
      // two files named: neither is touched
      {"two arguments", {file, file}, testing::USAGE},
      {"three arguments", {file, file, file}, testing::USAGE},
      // the name is shown as given
      {"missing file", {missing}, cannot_open(missing), {missing, NO_SUCH_FILE}},
      // an empty name still counts as the one argument
      {"empty name", {""}, cannot_open(""), {"", testing::TOOL_IS_WINDOWS ? "" : NO_SUCH_FILE}},
      {"directory", {dir().string()}, cannot_open(dir().string()), {dir().string(), testing::TOOL_IS_WINDOWS ? "denied" : NOT_REGULAR}},
  };
  if (testing::TOOL_IS_WINDOWS) {
    // Devices open, but are not disk files; CON must not wait for input.
    for (const char* device : {"NUL", "CON", "COM1"})
      cases.push_back({device, {device}, cannot_open(device), {device, "Not a disk file"}});
  } else {
    // must neither hang on the open nor read the pipe
    cases.push_back({"fifo", {fifo.string()}, cannot_open(fifo.string()), {fifo.string(), NOT_REGULAR}});
    cases.push_back({"character device", {"/dev/null"}, cannot_open("/dev/null"), {"/dev/null", NOT_REGULAR}});
  }
  // What is refused is never opened: a FIFO's waiting writer would lose its
  // data to an open for writing, and watchers would see a write.
  int watch = -1;
  if (!testing::TOOL_IS_WINDOWS) {
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
    if (::geteuid() == 0) {
      // a device of our own, /dev/null's twin, that nothing else opens
      const fs::path device = path("null-device");
      ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
      ASSERT_GE(::inotify_add_watch(watch, device.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
      cases.push_back({"device node", {device.string()}, cannot_open(device.string()), {device.string(), NOT_REGULAR}});
    }
  }
  for (const auto& c : cases) {
    EXPECT_EQ(run_ok(run_options{c.args}, c.cause), c.out) << c.what;
    EXPECT_EQ(read_file(file), content) << c.what;
  }
  if (watch >= 0) {
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "a refused name was opened";
    ::close(watch);
  }
}

TEST_F(CliTest, ReadOnlyFileIsNotOpened) {
  if (testing::TOOL_IS_WINDOWS && ::geteuid() == 0)
    GTEST_SKIP() << "Wine maps the read-only attribute to the file's mode, which root "
                    "writes anyway, and Wine refuses to run as another user in root's prefix";
  const std::string content = with_placeholder(std::string(64, '.'), 0);
  const fs::path file = path("ro.bin");
  write_file(file, content);
  fs::permissions(file, fs::perms(0444));
  run_options options{{file.string()}};
  options.unprivileged = true;  // root would open it regardless of its mode
  options.program = testing::tool_copy(dir());
  EXPECT_EQ(run_ok(options, {file.string(), "Permission denied"}), cannot_open(file.string()));
  EXPECT_EQ(read_file(file), content);
}

TEST_F(CliTest, FilesHeldByOtherProgramsAreRefused) {
  if (!testing::TOOL_IS_WINDOWS)
    GTEST_SKIP() << "share modes and named pipes are Windows's; POSIX has neither";
  const std::string content = with_placeholder(std::string(64, '.'), 2);
  const fs::path file = path("running.bin");
  write_file(file, content);
  const std::string pipe_name = "stamptag-test-" + std::to_string(::getpid());
  const struct {
    const char* what;
    std::vector<std::string> helper_args;
    std::string name;  // as given to the tool
  } cases[] = {
      // as a running program holds its image: shared for reading only
      {"held without write sharing", {"file", file.string()}, file.string()},
      {"named pipe", {"pipe", pipe_name}, "\\\\.\\pipe\\" + pipe_name},
  };
  for (const auto& c : cases) {
    testing::running_helper helper;
    ASSERT_EQ(testing::start_helper(c.helper_args, &helper), "held") << c.what;
    // The cause in the system's words (a sharing violation; not a disk
    // file): on Windows only the line's form is checked.
    EXPECT_EQ(run_ok(run_options{{c.name}}, {c.name, "the system's words"}), cannot_open(c.name)) << c.what;
    EXPECT_TRUE(testing::stop_helper(helper)) << c.what;
    EXPECT_EQ(read_file(file), content) << c.what;
  }
  // Let go, the same file stamps.
  expect_stamped(file, content, 2, "2");
}

TEST_F(CliTest, StampsAtOffsetsAndReportsThemInHex) {
  const struct {
    const char* what;
    std::size_t size;
    std::size_t offset;
    const char* hex;
  } cases[] = {
      {"file is the field", 28, 0, "0"},
      {"at the start", 100, 0, "0"},
      {"at 26", 100, 26, "1a"},
      // behind 27 bytes with no 'C','O': a windowed scan would step over it
      {"at 27", 100, 27, "1b"},
      {"at 30", 100, 30, "1e"},
      {"ends at the end", 100, 72, "48"},
      // across the tool's first read boundary, and well past it
      {"across the first chunk", 600000, DEFAULT_CHUNK_SIZE - 10, nullptr},
      {"in a later chunk", 600000, 500000, "7a120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = path("stamp.bin");
    std::string before(c.size, '\0');
    for (std::size_t i = 0; i < before.size(); ++i)
      before[i] = static_cast<char>((i * 7) % 64);  // no 'C' at all
    before = with_placeholder(before, c.offset);
    write_file(file, before);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", c.offset);
    if (c.hex != nullptr) {
      ASSERT_STREQ(hex, c.hex);  // the table is right
    }
    expect_stamped(file, before, c.offset, hex);
  }
}

TEST_F(CliTest, LaterRunsStampTheNextPlaceholderThenFindNone) {
  const fs::path file = path("two.bin");
  const std::string original =
      with_placeholder(with_placeholder(std::string(120, '-'), 5), 60);
  write_file(file, original);
  expect_stamped(file, original, 5, "5");
  const std::string once = read_file(file);
  expect_stamped(file, once, 60, "3c");
  const std::string twice = read_file(file);
  EXPECT_EQ(run_ok(file.string()), not_found(file.string()));
  EXPECT_EQ(read_file(file), twice);
}

TEST_F(CliTest, FileWithoutPlaceholderIsLeftAlone) {
  const fs::path file = path("plain.bin");
  const std::string content = "COMPILED ON mm/dd/yy - hh:mm and COMPILED ON 01/01/00 - 00:05";
  write_file(file, content);
  EXPECT_EQ(run_ok(file.string()), not_found(file.string()));
  EXPECT_EQ(read_file(file), content);
  const fs::path empty = path("empty.bin");
  write_file(empty, "");
  EXPECT_EQ(run_ok(empty.string()), not_found(empty.string()));
  EXPECT_EQ(read_file(empty), "");
}

TEST_F(CliTest, NamesAreShownExactlyAsGiven) {
  // Spaces and conversion specifiers are data, never a format.
  const fs::path odd = path("my build %s %n %x %%.bin");
  // Characters outside every single ANSI code page, in UTF-8.
  const fs::path wide = path("\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xcf\x89.bin");  // ü 日本 ω
  // A 300-character argument, longer than any fixed name buffer would be.
  fs::path deep = dir();
  while (deep.string().size() < 240) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  const std::string long_name =
      (deep / std::string(300 - deep.string().size() - 1, 'f')).string();
  ASSERT_EQ(long_name.size(), 300u);
  for (const std::string& name : {odd.string(), wide.string(), long_name}) {
    const std::string before = with_placeholder(std::string(50, '.'), 10);
    write_file(name, before);
    expect_stamped(name, before, 10, "a");
    EXPECT_EQ(run_ok(name), not_found(name));
  }
  // A relative name, with its directory part, is shown as typed.
  const fs::path rel = path("rel.bin");
  write_file(rel, PLACEHOLDER);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir());
  const std::string out = run_ok(std::string("./rel.bin"));
  fs::current_path(cwd);
  EXPECT_EQ(out, patching("./rel.bin", "0"));
}

TEST_F(CliTest, ClosedStandardOutputNeverReachesTheFile) {
  // A name longer than the output buffer, so a message is written out
  // while the file is still open.
  fs::path deep = dir();
  while (deep.string().size() < 3800) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const fs::path file = deep / "target.bin";
  const std::string before = with_placeholder(std::string(100, '.'), 40);
  write_file(file, before);
  run_options options{{file.string()}};
  options.close_stdout = true;
  const std::time_t from = std::time(nullptr);
  EXPECT_EQ(run_ok(options), "");  // descriptor 1 was closed
  const std::time_t to = std::time(nullptr);
  testing::expect_only_field_stamped(before, read_file(file), 40, from, to);
}

TEST_F(CliTest, VanishedReaderOfTheOutputIsNoFailure) {
  const fs::path file = path("piped.bin");
  const std::string before = with_placeholder(std::string(100, '.'), 12);
  write_file(file, before);
  run_options options{{file.string()}};
  options.stdout_reader_gone = true;
  const std::time_t from = std::time(nullptr);
  EXPECT_EQ(run_ok(options), "");  // nobody read it
  const std::time_t to = std::time(nullptr);
  testing::expect_only_field_stamped(before, read_file(file), 12, from, to);
}

TEST_F(CliTest, StampFollowsTheTimeZone) {
  const struct {
    const char* tz;
    long utc_offset;
  } zones[] = {{"UTC0", 0},
               {"IST-5:30", 5 * 3600 + 30 * 60},
               {"EST5", -5 * 3600},
               // a zone by name, from the system's tz database; no daylight time
               {"Asia/Kolkata", 5 * 3600 + 30 * 60}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    if (std::string(z.tz).find('/') != std::string::npos &&
        !fs::exists(fs::path("/usr/share/zoneinfo") / z.tz)) {
      std::printf("skipping %s: no /usr/share/zoneinfo/%s here\n", z.tz, z.tz);
      continue;
    }
    const fs::path file = path("tz.bin");
    const std::string before = with_placeholder(std::string(40, '.'), 4);
    write_file(file, before);
    run_options options{{file.string()}};
    options.tz = z.tz;
    expect_stamped(options, file, before, 4, "4", z.utc_offset);
  }
}

TEST_F(CliTest, SourceDateEpochFixesTheStampInUtc) {
  const struct {
    const char* value;
    const char* stamp;
  } cases[] = {
      {"0", "COMPILED ON 01/01/70 - 00:00"},
      {"1700000000", "COMPILED ON 11/14/23 - 22:13"},
      {"946684799", "COMPILED ON 12/31/99 - 23:59"},
      // the last second allowed
      {"253402300799", "COMPILED ON 12/31/99 - 23:59"},
      // leading zeros are decimal, not octal
      {"0000000042", "COMPILED ON 01/01/70 - 00:00"},
  };
  const std::string before = with_placeholder(std::string(64, '.'), 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const fs::path file = path("sde.bin");
    write_file(file, before);
    run_options options{{file.string()}};
    options.tz = "IST-5:30";  // must not move the stamp
    options.env = {std::string("SOURCE_DATE_EPOCH=") + c.value};
    EXPECT_EQ(run_ok(options), patching(file.string(), "6"));
    EXPECT_EQ(read_file(file), std::string(before).replace(6, STAMP_FIELD_SIZE, c.stamp));
  }
  // Set but empty: the clock, in local time, as without it.
  const fs::path file = path("sde.bin");
  write_file(file, before);
  run_options options{{file.string()}};
  options.tz = "IST-5:30";
  options.env = {"SOURCE_DATE_EPOCH="};
  expect_stamped(options, file, before, 6, "6", 5 * 3600 + 30 * 60);
}

TEST_F(CliTest, InvalidSourceDateEpochWritesNothing) {
  const char* const values[] = {
      "abc", "-1", "+5", " 5", "5 ", "1e9", "0x10", "1.5",
      "253402300800",             // one second past 9999-12-31 23:59:59
      "99999999999999999999999",  // beyond 64 bits
  };
  const std::string before = with_placeholder(std::string(64, '.'), 6);
  const fs::path file = path("bad-sde.bin");
  const fs::path fifo = path("bad-sde.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const char* value : values) {
    SCOPED_TRACE(value);
    const std::string error = std::string("ERROR: Invalid SOURCE_DATE_EPOCH ") + value + testing::NL;
    write_file(file, before);
    run_options options{{file.string()}};
    options.env = {std::string("SOURCE_DATE_EPOCH=") + value};
    // Known before the file is: the one line, and the file never opened,
    // so that no name (a missing file, a FIFO) changes what is said.
    EXPECT_EQ(run_ok(options), error);
    EXPECT_EQ(read_file(file), before);
    options.args = {path("missing.bin").string()};
    EXPECT_EQ(run_ok(options), error);
    if (!testing::TOOL_IS_WINDOWS) {
      options.args = {fifo.string()};
      EXPECT_EQ(run_ok(options), error);
    }
  }
}

// A PE32+ header whose CheckSum (at 0xd8) the stamp updates: a write that
// fails must leave that as it was too.
std::string with_pe_header(std::string file) {
  const auto put = [&file](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xff);
  };
  std::fill(file.begin(), file.begin() + 0x200, '\0');
  file[0] = 'M';
  file[1] = 'Z';
  put(0x3c, 0x80, 4);
  file.replace(0x80, 4, std::string("PE\0\0", 4));
  put(0x84, 0x8664, 2);
  put(0x94, 240, 2);
  put(0x98, 0x20b, 2);
  put(0x98 + 108, 16, 4);
  put(0x98 + 64, static_cast<std::uint32_t>(file.size()) + 0x1234, 4);  // a CheckSum to update
  return file;
}

TEST_F(CliTest, WriteFailureIsReportedAndFileUnchanged) {
  const fs::path file = path("big.bin");
  const struct {
    const char* what;
    long long file_size_limit;  // the write fails with EFBIG from here on
    bool pe = false;
    std::size_t field_at = 5000;
    const char* offset = "1388";
  } cases[] = {
      {"limit before the field: no byte written", 4096},
      // the CheckSum before the limit, the field after it: the field goes
      // first, and its failure stops the run before the CheckSum changes
      {"a PE, limit before the field", 4096, true},
      // the field in the DOS stub, before the CheckSum, whose write is cut
      // after 2 bytes: those are put back too
      {"a PE, limit 2 bytes into the CheckSum", 0xda, true, 0x40, "40"},
      // a short write: the field's first 10 bytes, which read as they did,
      // are written, the rest refused; a tool that took the short write for
      // success would report a stamp
      {"limit 10 bytes into the field", 5010},
      // cut off after the date's first digits, which differ from the
      // placeholder's: they are put back, so the file reads as before and
      // a later run can still stamp it
      {"limit 14 bytes into the field", 5014},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dots(8192, '.');
    const std::string before = with_placeholder(c.pe ? with_pe_header(dots) : dots, c.field_at);
    write_file(file, before);
    run_options options{{file.string()}};
    options.file_size_limit = c.file_size_limit;
    EXPECT_EQ(run_ok(options, {file.string(), TOO_LARGE}),
              patching(file.string(), c.offset) + testing::write_error(file.string()));
    EXPECT_EQ(read_file(file), before);
  }
  // Without a limit the PE's CheckSum changes with the field: the PE rows
  // above are about a container write.
  const std::string pe = with_placeholder(with_pe_header(std::string(8192, '.')), 0x40);
  write_file(file, pe);
  EXPECT_EQ(run_ok(file.string()), patching(file.string(), "40"));
  EXPECT_NE(read_file(file).substr(0xd8, 4), pe.substr(0xd8, 4));
}

// A file system that allocates on overwrite (btrfs, a reflinked XFS file)
// and has run out of space refuses every write from some point on, undoes
// included. The space for every write is secured before any byte changes,
// by writing each range with the bytes it holds: a PE whose CheckSum's
// write would fail is left exactly as it was, never stamped with a stale
// CheckSum. The preloaded fake fails the Nth write and every later one.
TEST_F(CliTest, FullCopyOnWriteFileSystemLeavesTheFileAsItWas) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  const fs::path file = path("full.exe");
  const std::string name = file.string();
  const std::string pe = with_placeholder(with_pe_header(std::string(8192, '.')), 0x40);
  const std::string plain = with_placeholder(std::string(8192, '.'), 0x40);
  const struct {
    const char* what;
    const std::string& before;
    int first_failing_write;
  } cases[] = {
      {"no space for the field", plain, 1},
      {"a PE, no space for the field", pe, 1},
      {"a PE, space for the field but not for the CheckSum", pe, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.before);
    run_options options{{name}};
    options.env = preload_env("STAMPTAG_TEST_WRITE=enospc:" + std::to_string(c.first_failing_write));
    EXPECT_EQ(run_ok(options, {name, "No space left on device"}), patching(name, "40") + testing::write_error(name));
    EXPECT_EQ(read_file(file), c.before);
  }
  // The write that failed still cleared what a write clears: setuid (run
  // by the owner, who has no CAP_FSETID) and, as root, the capabilities.
  // Both are set again; not a byte changed, so neither did the time.
  if (::geteuid() != 0) {
    std::printf("skipped the rows of the mode and capabilities a failed write cleared: they need root\n");
    return;
  }
  const timespec old_times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
  const unsigned char caps[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};
  struct row {
    const char* what;
    unsigned mode;
    bool capabilities;
    bool as_owner;
  } rows[] = {{"setuid, run by its owner", 04755, false, true}, {"capabilities, run by root", 0755, true, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    write_file(file, pe);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file.c_str(), r.mode), 0);
    if (r.capabilities && ::setxattr(file.c_str(), "security.capability", caps, sizeof caps, 0) != 0) {
      std::printf("skipped the capabilities row: %s\n", std::strerror(errno));
      continue;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    run_options options{{name}};
    options.env = preload_env("STAMPTAG_TEST_WRITE=enospc:2");
    if (r.as_owner) {
      options.unprivileged = true;
      options.program = testing::tool_copy(dir());
    }
    EXPECT_EQ(run_ok(options, {name, "No space left on device"}), patching(name, "40") + testing::write_error(name));
    EXPECT_EQ(read_file(file), pe);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.mode);
    EXPECT_EQ(st.st_mtim.tv_sec, old_times[1].tv_sec) << "the modification time moved";
    if (r.capabilities) {
      unsigned char now[64];
      EXPECT_EQ(::getxattr(file.c_str(), "security.capability", now, sizeof now), static_cast<ssize_t>(sizeof caps));
    }
  }
}

// The preloaded fake C library sets or breaks the clock, makes the
// target's close report a deferred write error, and plays another process
// at the exact moment between the scan and the write.
TEST_F(CliTest, PreloadedClockAndCloseFaults) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  const fs::path file = path("preload.bin");
  const std::string name = file.string();
  const std::string field = with_placeholder(std::string(64, '.'), 8);
  const std::string no_field(64, '.');
  const std::string clock_error = "ERROR: Unable to read the clock" + testing::NL;
  const std::string error_end = " during the run" + testing::NL;
  enum class after_is { unchanged, stamped_now, exact, cut };
  const struct {
    const char* what;
    const char* setting;
    const std::string& before;
    std::string out;
    after_is after;
    std::string exact = "";  // the field for exact; the whole file for cut
    const char* cause = "";  // on standard error
    const char* also = nullptr;  // a second setting
  } cases[] = {
      {"the clock cannot be read", "STAMPTAG_TEST_CLOCK=time", field, patching(name, "8") + clock_error,
       after_is::unchanged},
      {"no local time for the clock reading", "STAMPTAG_TEST_CLOCK=local", field,
       patching(name, "8") + clock_error, after_is::unchanged},
      // past January 2038, where a 32-bit time_t ends: 2049-03-22 13:37 UTC
      {"clock in 2049", "STAMPTAG_TEST_CLOCK=at:2500033020", field, patching(name, "8"),
       after_is::exact, "COMPILED ON 03/22/49 - 13:37"},
      // (time_t)-1 is a second like any other, not a failed read
      {"clock at the second before 1970", "STAMPTAG_TEST_CLOCK=at:-1", field, patching(name, "8"),
       after_is::exact, "COMPILED ON 12/31/69 - 23:59"},
      // a deferred write error, reported by a close (FUSE's flush, NFS):
      // asked for while the file is still open, so the stamp, which may
      // never reach the disk, is taken back
      {"close fails after a stamp", "STAMPTAG_TEST_CLOSE=eio", field,
       patching(name, "8") + testing::write_error(name), after_is::unchanged, "", IO_ERROR},
      // the sync after the writes reports a write-back that failed: the
      // page cache holds the stamp, the disk the placeholder; put back
      {"sync fails after a stamp", "STAMPTAG_TEST_SYNC=eio", field,
       patching(name, "8") + testing::write_error(name), after_is::unchanged, "", IO_ERROR},
      // nothing was written, so the close could lose nothing
      {"close fails, no placeholder", "STAMPTAG_TEST_CLOSE=eio", no_field, not_found(name),
       after_is::unchanged},
      // another process cuts the file to 20 bytes between the tool's last
      // look at it and its write: the cut waits for the write, which must
      // not extend the file to the field's end (POSIX only: Linux)
      {"cut short just before the write", "STAMPTAG_TEST_CUT_BEFORE_WRITE=20", field,
       patching(name, "8"), after_is::cut, field.substr(0, 20)},
      // the lease refused at first, as while a truncate() under way has
      // the file open for writing; that truncate's cut then lands just
      // before the write: taken once the truncate is done, the lease
      // makes it wait, and the write never extends the cut file
      {"lease refused at first, cut short just before the write", "STAMPTAG_TEST_AT_LEASE=busy", field,
       patching(name, "8"), after_is::cut, field.substr(0, 20), "", "STAMPTAG_TEST_CUT_BEFORE_WRITE=20"},
      // cut short after the scan, before the lease: the look under the
      // lease finds no field to write
      {"cut short when the lease is taken", "STAMPTAG_TEST_AT_LEASE=cut:20", field,
       patching(name, "8") + testing::write_error(name), after_is::cut, field.substr(0, 20)},
      // rewritten in place after the scan (a cp onto it, a second link):
      // the bytes at the offset are no longer the placeholder
      {"rewritten between the scan and the write", "STAMPTAG_TEST_AT_LEASE=fill", field,
       patching(name, "8") + "ERROR: " + name + " changed" + error_end, after_is::cut, no_field},
      // another process waits for the file (another run's open, a
      // truncate): the lease, being broken, still holds it, and the write
      // goes in before the other process gets the file
      {"another process waits during the write-back", "STAMPTAG_TEST_AT_LEASE=break", field,
       patching(name, "8"), after_is::stamped_now},
      // a writer waits (an open for writing, a truncate): the kernel breaks
      // the lease to none rather than to a read lease, and it holds as well
      {"a writer waits during the write-back", "STAMPTAG_TEST_AT_LEASE=break-write", field,
       patching(name, "8"), after_is::stamped_now},
      // the kernel took the lease away (the run stopped past its
      // lease-break-time) and another process has the file open, so it
      // cannot be taken again: nothing written
      {"lease lost before the write", "STAMPTAG_TEST_AT_LEASE=lose", field,
       patching(name, "8") + "ERROR: " + name + " was opened by another process" + error_end,
       after_is::unchanged},
      // lost, and the file rewritten meanwhile: taken again, the look
      // again finds no placeholder
      {"lease lost, the file rewritten", "STAMPTAG_TEST_AT_LEASE=lose-fill", field,
       patching(name, "8") + "ERROR: " + name + " changed" + error_end, after_is::cut, no_field},
      // relinked after the scan: the stamp went into the old file, and the
      // one the name now names still holds the placeholder
      {"another file renamed over the name", "STAMPTAG_TEST_AT_LEASE=relink", field,
       patching(name, "8") + "ERROR: " + name + " was replaced" + error_end, after_is::unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.before);
    run_options options{{name}};
    options.env = preload_env(c.setting);
    if (c.also != nullptr) options.env.push_back(c.also);
    const std::time_t from = std::time(nullptr);
    EXPECT_EQ(run_ok(options, {name, c.cause}), c.out);
    const std::time_t to = std::time(nullptr);
    const std::string after = read_file(file);
    switch (c.after) {
      case after_is::unchanged: EXPECT_EQ(after, c.before); break;
      case after_is::cut: EXPECT_EQ(after, c.exact); break;
      case after_is::stamped_now:
        testing::expect_only_field_stamped(c.before, after, 8, from, to);
        break;
      case after_is::exact:
        EXPECT_EQ(after, std::string(c.before).replace(8, STAMP_FIELD_SIZE, c.exact));
        break;
    }
  }
}

// A file cut short under the scan's mapping (SIGBUS on the pages past its
// new end) gives exactly what reading the cut file gives, and never kills
// the run. The preloaded fake cuts it right after the Nth window is mapped,
// and in one row writes a field across the seam before that window too,
// as a writer that had the file open before the run may: the reads take
// over from the seam, not from the window.
TEST_F(CliTest, FileCutUnderTheMappingIsReadInstead) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  if (std::string(STAMPTAG_EMULATOR).find("qemu-s390x") != std::string::npos)
    GTEST_SKIP() << "qemu-s390x hands the target a SIGBUS with a wrong si_addr (a qemu bug; "
                    "s390x kernels give the faulting page's address), which the tool then "
                    "rightly takes for a fault outside its window";
  constexpr std::size_t MIB = 1u << 20;
  constexpr std::size_t W = DEFAULT_WINDOW_SIZE;
  static_assert(W % MIB == 0 && W >= 4 * MIB);
  const fs::path file = path("cut.bin");
  const std::string name = file.string();
  const struct {
    const char* what;
    std::size_t field_at;
    int nth_map;
    std::size_t cut_to;
    std::size_t written_at = 0;  // where a field is written with the cut; 0: none
  } cases[] = {
      {"cut below the placeholder", 2 * W + W / 2, 1, W + W / 2},
      {"cut above the placeholder", 2 * W + W / 2, 1, 2 * W + W / 2 + MIB},
      {"cut inside the seam, the field whole", 2 * W - 10, 3, 2 * W + 18},
      {"cut inside the seam, the field cut", 2 * W - 10, 3, 2 * W + 5},
      {"cut inside the first window", 2 * W + W / 2, 1, W / 2},
      {"cut to zero", 2 * W + W / 2, 1, 0},
      // the field's last byte the file's last, on a page boundary inside
      // the second window: the search's loads may reach the page past it
      {"cut just past a field in the second window", W + W / 2 - 28, 2, W + W / 2},
      {"cut, and a field written across the seam before the window", 2 * W + W / 2, 2, W + W / 2, W - 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = with_placeholder(std::string(3 * W, '.'), c.field_at);
    write_file(file, before);
    run_options options{{name}};
    options.env = preload_env("STAMPTAG_TEST_CUT_AFTER_MAP=" + std::to_string(c.nth_map) + ":" +
                                  std::to_string(c.cut_to),
                              "mapped");
    if (c.written_at != 0)
      options.env.push_back("STAMPTAG_TEST_WRITE_AFTER_MAP=" + std::to_string(c.nth_map) + ":" +
                            std::to_string(c.written_at) + ":" + PLACEHOLDER);
    const std::time_t from = std::time(nullptr);
    const testing::run_result r = testing::run_tool(options);
    const std::time_t to = std::time(nullptr);
    testing::expect_clean_exit(r);  // no death by SIGBUS
    // What the read path gives for the cut file.
    std::string cut = before.substr(0, c.cut_to);
    if (c.written_at != 0) cut.replace(c.written_at, STAMP_FIELD_SIZE, PLACEHOLDER);
    const std::size_t at = cut.find(PLACEHOLDER);
    if (at == std::string::npos) {
      EXPECT_EQ(r.out, not_found(name));
      EXPECT_EQ(read_file(file), cut);
    } else {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx", at);
      EXPECT_EQ(r.out, testing::patching(name, hex));
      testing::expect_only_field_stamped(cut, read_file(file), at, from, to);
    }
  }
}

// A mapping the system refuses (ENODEV, as on a file system that cannot
// map files) sends the scan to the read path from that window's seam on:
// the same answer, the lowest field, a field across the seam included.
TEST_F(CliTest, RefusedMappingIsReadInstead) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  constexpr std::size_t W = DEFAULT_WINDOW_SIZE;
  const fs::path file = path("refused.bin");
  const std::string name = file.string();
  const struct {
    const char* what;
    int nth_map;
    std::vector<std::size_t> fields;
    const char* offset;  // nullptr: not found
  } cases[] = {
      {"the first window refused", 1, {W + 100}, "400064"},
      {"the second refused, a field across the seam before it", 2, {W - 10, 2 * W + 5}, "3ffff6"},
      {"the second refused, two fields after it", 2, {2 * W + 7, W + 3}, "400003"},
      {"the third refused, no field", 3, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before(3 * W, '.');
    for (const std::size_t at : c.fields) before = with_placeholder(before, at);
    write_file(file, before);
    run_options options{{name}};
    options.env = preload_env("STAMPTAG_TEST_REFUSE_MAP=" + std::to_string(c.nth_map), "mapped");
    const std::time_t from = std::time(nullptr);
    const testing::run_result r = testing::run_tool(options);
    const std::time_t to = std::time(nullptr);
    testing::expect_clean_exit(r);
    if (c.offset == nullptr) {
      EXPECT_EQ(r.out, not_found(name));
      EXPECT_EQ(read_file(file), before);
    } else {
      EXPECT_EQ(r.out, testing::patching(name, c.offset));
      testing::expect_only_field_stamped(before, read_file(file), std::stoul(c.offset, nullptr, 16), from, to);
    }
  }
}

// The local zone is read before the target is opened, and a zone named
// that cannot be read is an ERROR, not a stamp in UTC taken for local.
TEST_F(CliTest, TimeZoneLoadedFirstOrRefused) {
  if (testing::TOOL_IS_WINDOWS) GTEST_SKIP() << "the Windows C runtime reads TZ itself";
  const fs::path file = path("zone.bin");
  const std::string before = with_placeholder(std::string(64, '.'), 6);
  const fs::path not_tzif = path("not-tzif");
  write_file(not_tzif, "no zone here");
  for (const std::string& tz : {std::string("Europe/Nowhere"), std::string("XYZ"), ":" + not_tzif.string(),
                               std::string("EST5EDT,M3.2.0")}) {
    SCOPED_TRACE(tz);
    write_file(file, before);
    run_options options{{file.string()}};
    options.tz = tz;
    EXPECT_EQ(run_ok(options), "ERROR: Unable to load the time zone " + tz + testing::NL);
    EXPECT_EQ(read_file(file), before);
  }
  // A fixed time is UTC: no zone is read.
  write_file(file, before);
  run_options fixed{{file.string()}};
  fixed.tz = "Europe/Nowhere";
  fixed.env = {"SOURCE_DATE_EPOCH=1700000000"};
  EXPECT_EQ(run_ok(fixed), patching(file.string(), "6"));
  EXPECT_EQ(read_file(file).substr(6, STAMP_FIELD_SIZE), "COMPILED ON 11/14/23 - 22:13");
  // UTC as TZ="" asks, and a name of UTC with no zone files at all.
  for (const std::vector<std::string>& env : {std::vector<std::string>{"TZ="},
                                              std::vector<std::string>{"TZ=UTC", "TZDIR=/nonexistent"}}) {
    SCOPED_TRACE(env.back());
    write_file(file, before);
    run_options utc{{file.string()}};
    utc.env = env;
    expect_stamped(utc, file, before, 6, "6");
  }
  // An empty TZDIR is unset to the C library, which then reads its own
  // zone directory: so does the check before the open.
  if (::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0) {
    write_file(file, before);
    run_options berlin{{file.string()}};
    berlin.tz = "Europe/Berlin";
    berlin.env = {"TZDIR="};
    // Berlin's offset now, as this process's C library has it.
    const char* const old_tz = std::getenv("TZ");
    const std::string saved = old_tz != nullptr ? old_tz : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    if (old_tz != nullptr) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    expect_stamped(berlin, file, before, 6, "6", local.tm_gmtoff);
  } else {
    std::printf("skipped the empty TZDIR row: no /usr/share/zoneinfo/Europe/Berlin (tzdata)\n");
  }
  // Four descriptors: standard input, output and error, and one. Read
  // after the target's open, the zone file would find none left.
  if (testing::under_emulator()) {
    std::printf("skipped the descriptor-limit row: the emulator needs descriptors of its own\n");
    return;
  }
  if (::access("/usr/share/zoneinfo/Asia/Kolkata", R_OK) != 0) {
    std::printf("skipped the descriptor-limit row: no /usr/share/zoneinfo/Asia/Kolkata (tzdata)\n");
    return;
  }
  write_file(file, before);
  run_options kolkata{{file.string()}};
  kolkata.tz = "Asia/Kolkata";
  kolkata.open_files_limit = 4;
  expect_stamped(kolkata, file, before, 6, "6", 5 * 3600 + 1800);
}

// The lease taken away while the run writes (a run stopped past the
// kernel's lease-break-time, a writer waiting): the verdict is an ERROR,
// never Patching alone, and no later write goes in. The preloaded fake
// takes it away just before the Nth write.
TEST_F(CliTest, LeaseLostDuringTheWritesIsAnError) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  const fs::path file = path("lost.exe");
  const std::string name = file.string();
  const std::string plain = with_placeholder(std::string(8192, '.'), 0x40);
  const std::string pe = with_placeholder(with_pe_header(std::string(8192, '.')), 0x40);
  const std::string lost = "ERROR: " + name + " was opened by another process during the run" + testing::NL;
  const struct {
    const char* what;
    const std::string& before;
    int nth_write;  // counting the writes that secure the space first
    bool field_written;
    bool checksum_written;
  } cases[] = {
      // lost while the space is secured (each range written with the
      // bytes it holds): nothing has changed, and nothing does
      {"lost while the space is secured", plain, 1, false, false},
      {"a PE, lost while the CheckSum's space is secured", pe, 2, false, false},
      {"lost at the field's write, the last", plain, 2, true, false},
      {"a PE, lost at the field's write, before the CheckSum's", pe, 3, true, false},
      {"a PE, lost at the CheckSum's write, the last", pe, 4, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.before);
    run_options options{{name}};
    options.env = preload_env("STAMPTAG_TEST_LOSE_AT_WRITE=" + std::to_string(c.nth_write));
    const std::time_t from = std::time(nullptr);
    EXPECT_EQ(run_ok(options), patching(name, "40") + lost);
    const std::time_t to = std::time(nullptr);
    const std::string after = read_file(file);
    // What went in before the loss was seen stays.
    if (c.field_written)
      EXPECT_TRUE(testing::is_stamp_between(after.substr(0x40, STAMP_FIELD_SIZE), from, to, 0));
    else
      EXPECT_EQ(after, c.before);
    EXPECT_EQ(after.substr(0xd8, 4) != c.before.substr(0xd8, 4), c.checksum_written);
  }
}

// A sparse file's holes are skipped, never read: the answers are those of
// reading every byte, the lowest field first, a field at a data region's
// very start and end (against a hole) included.
TEST_F(CliTest, SparseFilesAnswerAsIfReadWhole) {
  constexpr std::int64_t MIB = 1 << 20, GIB = 1 << 30;
  const fs::path file = path("sparse.bin");
  const std::string name = file.string();
  const struct {
    const char* what;
    std::int64_t size;
    std::vector<std::int64_t> fields;  // written as data, each 28 bytes
    const char* offset;                 // nullptr: not found
  } cases[] = {
      {"a field after a 4 GiB hole", 4 * GIB + MIB, {4 * GIB + 100}, "100000064"},
      {"a field at a data region's start", 2 * GIB, {GIB}, "40000000"},
      {"a field ending where a hole starts", 2 * GIB, {GIB + 4096 - 28}, "40000fe4"},
      {"the lower of two, across holes", 3 * GIB, {2 * GIB + 5, GIB + 7}, "40000007"},
      {"the field at the very end", 3 * GIB, {3 * GIB - 28}, "bfffffe4"},
      {"a field across two of the scan's blocks", 2 * GIB, {2 * DEFAULT_BLOCK_SIZE - 10}, "1fffff6"},
      {"the lower of two, the higher block's worker done first", GIB, {5 * DEFAULT_BLOCK_SIZE, 2 * MIB}, "200000"},
      {"all hole", 3 * GIB, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    for (const std::int64_t at : c.fields)
      ASSERT_EQ(::pwrite(fd, PLACEHOLDER.data(), STAMP_FIELD_SIZE, at), static_cast<ssize_t>(STAMP_FIELD_SIZE));
    ASSERT_EQ(::close(fd), 0);
    struct stat before;
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    if (before.st_blocks * 512 >= c.size) {
      std::printf("skipped '%s': this file system keeps no holes\n", c.what);
      continue;
    }
    const std::time_t from = std::time(nullptr);
    const std::string out = run_ok(name);
    const std::time_t to = std::time(nullptr);
    if (c.offset == nullptr) {
      EXPECT_EQ(out, not_found(name));
    } else {
      EXPECT_EQ(out, patching(name, c.offset));
      const std::int64_t at = std::stoll(c.offset, nullptr, 16);
      const int in = ::open(name.c_str(), O_RDONLY);
      char field[STAMP_FIELD_SIZE];
      ASSERT_EQ(::pread(in, field, sizeof field, at), static_cast<ssize_t>(sizeof field));
      ::close(in);
      EXPECT_TRUE(testing::is_stamp_between(std::string(field, sizeof field), from, to, 0));
    }
    struct stat after;
    ASSERT_EQ(::stat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, c.size);
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "holes filled";
  }
  fs::remove(file);
}

// A symlink renamed over the name between the look at its type and the
// open (the preloaded fake does it at the open) leads the open to another
// file, which the identity check refuses: nothing is written to it.
// Another file put in the name's place (a symlink renamed over it) at the
// open for the scan, or at the open for writing once the field is found:
// refused, and neither file written.
TEST_F(CliTest, NameSwappedAtTheOpenIsRefused) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  const fs::path file = path("swapped.bin"), other = path("other.bin");
  const std::string name = file.string();
  const std::string before = with_placeholder(std::string(64, '.'), 4);
  const struct {
    const char* what;
    const char* setting;
    std::string out;
  } cases[] = {
      {"at the open for the scan", "STAMPTAG_TEST_SWAP_AT_SCAN_OPEN=", cannot_open(name)},
      {"at the open for writing", "STAMPTAG_TEST_SWAP_AT_OPEN=", scanning(name) + cannot_open(name)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    write_file(file, before);
    write_file(other, before);
    run_options options{{name}};
    options.env = preload_env(c.setting + other.string());
    EXPECT_EQ(run_ok(options, {name, "The file was replaced while it was opened"}), c.out);
    EXPECT_TRUE(fs::is_symlink(file)) << "the swap did not happen: this row proves nothing";
    EXPECT_EQ(read_file(other), before);
  }
}

// What a writer appends while the scan runs is searched too, from the
// seam before the old end: the preloaded fake appends right after the Nth
// window is mapped.
TEST_F(CliTest, WhatTheFileGrewByDuringTheScanIsSearched) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  constexpr std::size_t W = DEFAULT_WINDOW_SIZE;
  const fs::path file = path("growing.bin");
  const std::string name = file.string();
  const std::string field = PLACEHOLDER;
  const struct {
    const char* what;
    std::string before;
    int nth_map;
    std::string appended;
    const char* offset;
  } cases[] = {
      {"a field in what was appended after the last window", std::string(2 * W, '.'), 2, "...." + field, "800004"},
      {"appended after the first window", std::string(2 * W, '.'), 1, "...." + field, "800004"},
      {"a field across the old end", std::string(2 * W - 10, '.') + field.substr(0, 10), 2, field.substr(10) + "..",
       "7ffff6"},
      {"the lower field, before what was appended", with_placeholder(std::string(2 * W, '.'), W + 5), 2, field,
       "400005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.before);
    run_options options{{name}};
    options.env = preload_env("STAMPTAG_TEST_APPEND_AFTER_MAP=" + std::to_string(c.nth_map) + ":" + c.appended,
                              "mapped");
    const std::time_t from = std::time(nullptr);
    const testing::run_result r = testing::run_tool(options);
    const std::time_t to = std::time(nullptr);
    testing::expect_clean_exit(r);
    EXPECT_EQ(r.out, testing::patching(name, c.offset));
    testing::expect_only_field_stamped(c.before + c.appended, read_file(file), std::stoul(c.offset, nullptr, 16),
                                       from, to);
  }
}

// The faults the windows take choose the way, as the preloaded fake counts
// them: as a page cache of large folios shows them, every window is
// mapped; as one of 4 KiB pages does, the first window's first MiB is
// mapped, the rest read, and a probe mapped at the next window boundary
// (which shows small pieces again); faults the process took before the
// scan (its loading) are no window's. The field is found in each.
TEST_F(CliTest, TheFirstWindowsFaultsChooseTheWay) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  constexpr std::size_t W = DEFAULT_WINDOW_SIZE;
  const fs::path file = path("choice.bin");
  const fs::path log = path("ways.log");
  const std::string name = file.string();
  const std::size_t at = 2 * W + W / 2;
  const std::string before = with_placeholder(std::string(3 * W, '.'), at);
  // Which windows were mapped, in order, and whether anything was read.
  const auto ways = [&]() {
    std::istringstream logged(read_file(log));
    std::string maps;
    bool read = false;
    for (std::string line; std::getline(logged, line);) {
      const std::size_t where = std::stoull(line.substr(line.find(' ') + 1));
      if (line.rfind("map ", 0) == 0) maps += std::to_string(where / (W / 4)) + " ";
      // the scan's reads, not the look at the file after it (its header,
      // its tail, the field)
      if (line.rfind("read ", 0) == 0 && where >= SAMPLE_SIZE && where < at && where % DEFAULT_CHUNK_SIZE == 0)
        read = true;
    }
    return maps + (read ? "and reads" : "no reads");
  };
  const struct {
    const char* faults;
    const char* ways;  // the windows mapped, in quarters of a window
  } cases[] = {
      {"mapped", "0 4 8 no reads"},
      {"before", "0 4 8 no reads"},
      {"read", "0 4 and reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    write_file(file, before);
    fs::remove(log);
    run_options options{{name}};
    options.env = preload_env("STAMPTAG_TEST_WAY_LOG=" + log.string(), c.faults);
    const std::time_t from = std::time(nullptr);
    const testing::run_result r = testing::run_tool(options);
    const std::time_t to = std::time(nullptr);
    testing::expect_clean_exit(r);
    EXPECT_EQ(r.out, testing::patching(name, "a00000"));
    testing::expect_only_field_stamped(before, read_file(file), at, from, to);
    EXPECT_EQ(ways(), c.ways);
  }
}

// A file cut short under the read path, as cp rewriting it in place
// leaves it (cut to nothing, then written anew), is read on from the seam
// before the read that met the cut, as it now is. The preloaded fake cuts
// it just before the Nth read (the first one past the mapped first window)
// and writes the new bytes just after.
TEST_F(CliTest, FileRewrittenUnderTheReadsIsReadOn) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  constexpr std::size_t W = DEFAULT_WINDOW_SIZE;
  constexpr std::size_t CHUNK = DEFAULT_CHUNK_SIZE;
  constexpr std::size_t NONE = std::string::npos;
  const fs::path file = path("rewritten.bin");
  const fs::path fresh = path("fresh.bin");
  const std::string name = file.string();
  const std::string dots(3 * W, '.');
  const struct {
    const char* what;
    std::string before;
    std::string rewritten;
    int nth_read;
    std::size_t found_at;  // NONE: not found
  } cases[] = {
      {"the same bytes again", with_placeholder(dots, 2 * W + W / 2), with_placeholder(dots, 2 * W + W / 2), 1,
       2 * W + W / 2},
      {"a field only in the new bytes", dots, with_placeholder(dots, 2 * W + 7), 1, 2 * W + 7},
      {"a field across the seam the reads resume from", dots, with_placeholder(dots, W - 10), 1, W - 10},
      {"rewritten at the second read, a field across its seam", dots, with_placeholder(dots, W + CHUNK - 10), 2,
       W + CHUNK - 10},
      // cut short below the old field, and nothing written after the cut
      {"cut short, no field left", with_placeholder(dots, 2 * W + W / 2), std::string(1024, '.'), 1, NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.before);
    write_file(fresh, c.rewritten);
    run_options options{{name}};
    options.env = preload_env("STAMPTAG_TEST_REWRITE_AT_READ=" + std::to_string(c.nth_read) + ":" + fresh.string(),
                              "read");
    const std::time_t from = std::time(nullptr);
    const testing::run_result r = testing::run_tool(options);
    const std::time_t to = std::time(nullptr);
    testing::expect_clean_exit(r);
    if (c.found_at == NONE) {
      EXPECT_EQ(r.out, not_found(name));
      EXPECT_EQ(read_file(file), c.rewritten);
      continue;
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", c.found_at);
    EXPECT_EQ(r.out, testing::patching(name, hex));
    testing::expect_only_field_stamped(c.rewritten, read_file(file), c.found_at, from, to);
  }
}

// A file whose windows show large folios, then small pieces, then large
// ones again, as the preloaded fake scripts the faults of each part the
// scan measures (a window's first MiB, then its rest): the scan maps,
// leaves the window whose first MiB shows small pieces to reads, probes at
// each window boundary ever further apart while they show small pieces,
// and maps on from the probe that shows large folios; the field is found
// where it is, in a stretch read and in one mapped after the probe.
TEST_F(CliTest, TheScanChangesWayHalfwayThroughAFile) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  constexpr std::size_t W = DEFAULT_WINDOW_SIZE;
  constexpr std::size_t CHUNK = DEFAULT_CHUNK_SIZE;
  constexpr std::size_t SAMPLE = SAMPLE_SIZE;
  static_assert(FIRST_PROBE_WINDOWS == 0 && W >= 2 * SAMPLE);
  const fs::path file = path("mixed.bin");
  const fs::path log = path("ways.log");
  const std::string name = file.string();
  // Window 0 whole and large; window 1's sample small; the probe at 2W
  // small (reads one window's worth), the one at 4W small (two), the one
  // at 7W large, and every part after.
  const std::string script = "STAMPTAG_TEST_FAULTS=script:0,0,9999999,9999999,9999999,0";
  std::vector<std::string> ways = {"map 0", "map " + std::to_string(W)};
  const auto reads = [&](std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; r += CHUNK) ways.push_back("read " + std::to_string(r));
  };
  reads(W + SAMPLE, 2 * W);
  ways.push_back("map " + std::to_string(2 * W));
  reads(2 * W + SAMPLE, 4 * W);
  ways.push_back("map " + std::to_string(4 * W));
  reads(4 * W + SAMPLE, 7 * W);
  for (std::size_t m = 7 * W; m < 12 * W; m += W) ways.push_back("map " + std::to_string(m));
  // The way up to the window or chunk that holds |at|.
  const auto ways_to = [&](std::size_t at) {
    std::vector<std::string> upto;
    for (const std::string& w : ways) {
      if (std::stoull(w.substr(w.find(' ') + 1)) > at) break;
      upto.push_back(w);
    }
    return upto;
  };
  for (const std::size_t at : {3 * W + 10, 9 * W + 5}) {
    SCOPED_TRACE(at);
    const std::string before = with_placeholder(std::string(12 * W, '.'), at);
    write_file(file, before);
    fs::remove(log);
    run_options options{{name}};
    options.env = preload_env(script);
    options.env.push_back("STAMPTAG_TEST_WAY_LOG=" + log.string());
    const std::time_t from = std::time(nullptr);
    const testing::run_result r = testing::run_tool(options);
    const std::time_t to = std::time(nullptr);
    testing::expect_clean_exit(r);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", at);
    EXPECT_EQ(r.out, testing::patching(name, hex));
    testing::expect_only_field_stamped(before, read_file(file), at, from, to);
    // The scan's own lines come first; the look at the field after it reads more.
    std::istringstream logged(read_file(log));
    std::vector<std::string> lines;
    for (std::string line; std::getline(logged, line);) lines.push_back(line);
    const std::vector<std::string> want = ways_to(at);
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  }
}

// A signal that ends the run (a build system's time-out, Ctrl-C) while it
// writes takes effect only once the field and what the container derives
// from it are both written: a PE is never left stamped with a stale
// CheckSum. The fake sends the signal at the first write.
TEST_F(CliTest, SignalDuringTheWritesWaitsForThemAll) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  // A PE32+ header, the field at an odd offset, a valid CheckSum: the
  // 16-bit word sum with its carries folded back in, plus the length.
  std::string pe(8192, '\0');
  for (std::size_t i = 0x200; i < pe.size(); ++i) pe[i] = static_cast<char>(i * 7 + 3);
  pe = with_placeholder(with_pe_header(pe), 3001);
  const auto checksum = [](const std::string& f) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < f.size(); i += 2) {
      if (i >= 0x98 + 64 && i < 0x98 + 68) continue;
      sum += static_cast<unsigned char>(f[i]) |
             (i + 1 < f.size() ? static_cast<unsigned>(static_cast<unsigned char>(f[i + 1])) << 8 : 0u);
      sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint32_t>(((sum & 0xffff) + (sum >> 16)) + f.size());
  };
  const auto stored = [](const std::string& f) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(f[0x98 + 64 + static_cast<std::size_t>(i)]);
    return v;
  };
  const std::uint32_t sum = checksum(pe);
  for (int i = 0; i < 4; ++i) pe[0x98 + 64 + static_cast<std::size_t>(i)] = static_cast<char>(sum >> (8 * i));
  ASSERT_EQ(stored(pe), checksum(pe));
  const fs::path file = path("signal.exe");
  for (const char* sig : {"TERM", "INT", "HUP", "QUIT"}) {
    SCOPED_TRACE(sig);
    write_file(file, pe);
    run_options options{{file.string()}};
    options.env = preload_env(std::string("STAMPTAG_TEST_SIGNAL_AT_WRITE=") + sig);
    const std::time_t from = std::time(nullptr);
    const testing::run_result r = testing::run_tool(options);
    const std::time_t to = std::time(nullptr);
    EXPECT_FALSE(r.exited) << "the signal was lost";
    EXPECT_EQ(r.out, patching(file.string(), "bb9"));
    const std::string after = read_file(file);
    EXPECT_TRUE(testing::is_stamp_between(after.substr(3001, STAMP_FIELD_SIZE), from, to, 0));
    EXPECT_EQ(stored(after), checksum(after)) << "stamped, with a stale CheckSum";
  }
}

// Where the file system keeps no such locks (ENOLCK, as some network file
// systems answer), the run goes on at once without one: one try, not a
// wait until the bound as if another run held it.
TEST_F(CliTest, UnsupportedLockIsTriedOnce) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  const fs::path file = path("nolock.bin");
  const std::string before = with_placeholder(std::string(64, '.'), 4);
  write_file(file, before);
  const fs::path log = path("flock.log");
  run_options options{{file.string()}};
  options.env = preload_env("STAMPTAG_TEST_FLOCK=enolck");
  options.env.push_back("STAMPTAG_TEST_FLOCK_LOG=" + log.string());
  expect_stamped(options, file, before, 4, "4");
  EXPECT_EQ(read_file(log), "flock\n");
}

// Runs on one file take turns: the scan under one turn, the write under
// another, taken again once the file is open for writing. Another run that
// comes between them (the preloaded fake runs one right there) and stamps
// the field this run found makes this run scan again, under its turn, and
// stamp the next placeholder, as if it had come second all along.
TEST_F(CliTest, RunBetweenTheScanAndTheWriteMakesThisOneStampTheNext) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  if (testing::under_emulator()) GTEST_SKIP() << "the run in between starts the tool without the emulator";
  const fs::path file = path("two.bin");
  const std::string name = file.string();
  const std::string before = with_placeholder(with_placeholder(std::string(200, '.'), 10), 100);
  write_file(file, before);
  const fs::path other_out = path("other.out");
  run_options options{{name}};
  options.env = preload_env("STAMPTAG_TEST_AT_SCAN_CLOSE='" + std::string(STAMPTAG_BINARY) + "' '" + name +
                            "' >'" + other_out.string() + "'");
  EXPECT_EQ(run_ok(options), patching(name, "64"));
  EXPECT_EQ(read_file(other_out), patching(name, "a")) << "the run in between did not stamp the first field";
  const std::string after = read_file(file);
  EXPECT_NE(after.substr(10, STAMP_FIELD_SIZE), PLACEHOLDER);
  EXPECT_NE(after.substr(100, STAMP_FIELD_SIZE), PLACEHOLDER);
}

// A run that waits for its turn has said what it waits on: the Scanning
// line comes before the wait, while another holds the lock.
TEST_F(CliTest, ScanningIsShownBeforeTheWaitForTheLock) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  const fs::path file = path("held.bin");
  const std::string before = with_placeholder(std::string(64, '.'), 4);
  write_file(file, before);
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  run_options options{{file.string()}};
  // The tool's lock waits for as long as the test holds it, with no bound.
  options.env = preload_env("STAMPTAG_TEST_FLOCK=wait");
  testing::running_tool tool = testing::start_tool(options);
  // Only a bound on a failure: the line comes at once, or never while the
  // lock is held.
  pollfd ready{tool.out_fd, POLLIN, 0};
  std::string first;
  char ch = 0;
  while (first.find('\n') == std::string::npos && ::poll(&ready, 1, 120000) == 1 &&
         ::read(tool.out_fd, &ch, 1) == 1)
    first += ch;
  EXPECT_EQ(first, scanning(file.string())) << "while the lock was held";
  EXPECT_EQ(read_file(file), before) << "written while the lock was held";
  ::close(holder);
  const testing::run_result r = testing::finish_tool(tool);
  testing::expect_clean_exit(r);
  EXPECT_EQ(first + r.out, patching(file.string(), "4"));
}

// A setuid or setgid program that its owner stamps keeps those bits,
// which the kernel clears on the write.
// The setuid and setgid bits that a write clears are set again by a run
// that may set them (the owner; root keeps them through the write), and a
// run that could not is refused before it writes: the file keeps its
// bytes and its mode.
TEST_F(CliTest, SetuidAndSetgidBitsAreKeptOrTheRunRefused) {
  if (testing::TOOL_IS_WINDOWS) GTEST_SKIP() << "Windows files have no setuid or setgid bits";
  const std::string before = with_placeholder(std::string(64, '.'), 2);
  const bool root = ::geteuid() == 0;
  struct row {
    const char* what;
    unsigned mode;
    uid_t owner;  // when root
    gid_t group;  // when root
    bool as_nobody;  // when root: uid and gid 65534
    bool stamped;
  };
  std::vector<row> rows = {
      {"setuid, run by its owner", 04755, 65534, 65534, true, true},
      {"setgid, run by its owner", 02755, 65534, 65534, true, true},
      {"both, run by its owner", 06750, 65534, 65534, true, true},
      {"neither", 0755, 65534, 65534, true, true},
      // setgid without group execute marks mandatory locking: the kernel
      // leaves it, and nothing is lost
      {"setgid without group execute, by a group member", 02664, 0, 65534, true, true},
  };
  if (root) {
    // the kernel clears both for a member of the file's group who is not
    // its owner, who may not set them again
    rows.push_back({"group-writable setuid, by a group member", 04775, 0, 65534, true, false});
    rows.push_back({"group-writable setgid, by a group member", 02775, 0, 65534, true, false});
    // setgid for a group its owner is not in: the owner's chmod could not
    // set it again (the kernel drops it without an error)
    rows.push_back({"setgid for a group its owner is not in", 02755, 65534, 0, true, false});
    // root keeps them through the write
    rows.push_back({"another user's setuid file, by root", 04755, 65534, 65534, false, true});
  } else {
    std::printf("skipped the rows of other owners and groups: making such files needs root\n");
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path file = path("setid.bin");
    write_file(file, before);
    if (root) {
      ASSERT_EQ(::chown(file.c_str(), r.owner, r.group), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), r.mode), 0);
    run_options options{{file.string()}};
    if (root && r.as_nobody) {
      options.unprivileged = true;
      options.program = testing::tool_copy(dir());
    }
    if (r.stamped) {
      expect_stamped(options, file, before, 2, "2");
    } else {
      EXPECT_EQ(run_ok(options, {file.string(), MODE_CAUSE}),
                scanning(file.string()) + "ERROR: Unable to keep the mode of " + file.string() + testing::NL);
      EXPECT_EQ(read_file(file), before);
    }
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.mode);
  }
  // Root without CAP_FSETID and CAP_FOWNER (a container's root, setpriv's
  // bounding set) could neither keep nor set again another user's setuid
  // bit: refused the same.
  if (!root || testing::under_emulator() || ::access("/usr/bin/setpriv", X_OK) != 0) {
    std::printf("skipped the row of root without CAP_FSETID: it runs the tool through setpriv, natively, as root\n");
    return;
  }
  const fs::path file = path("bounded.bin");
  write_file(file, before);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
  EXPECT_EQ(run_ok(without_capabilities("-fsetid,-fowner", file.string()), {file.string(), MODE_CAUSE}),
            scanning(file.string()) + "ERROR: Unable to keep the mode of " + file.string() + testing::NL);
  EXPECT_EQ(read_file(file), before);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

// File capabilities (setcap), which the kernel removes on any write, root's
// too: root sets them again, byte for byte; a user who may not is refused
// before the write. An IMA record of the file's digest or signature would
// name the old bytes: refused, as a signature is.
TEST_F(CliTest, CapabilitiesAreKeptAndImaRecordsRefused) {
  if (testing::TOOL_IS_WINDOWS) GTEST_SKIP() << "Windows files have no capabilities";
  if (::geteuid() != 0) GTEST_SKIP() << "setting file capabilities and security.ima needs root";
  const std::string before = with_placeholder(std::string(64, '.'), 2);
  const fs::path file = path("capable.bin");
  // Version 2 of the format: cap_net_raw (13) permitted and effective.
  const unsigned char caps[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const auto set_caps = [&] {
    return ::setxattr(file.c_str(), "security.capability", caps, sizeof caps, 0) == 0;
  };
  const auto caps_now = [&] {
    unsigned char now[64];
    const ssize_t n = ::getxattr(file.c_str(), "security.capability", now, sizeof now);
    return n < 0 ? std::string("none") : std::string(reinterpret_cast<const char*>(now), static_cast<std::size_t>(n));
  };
  const std::string kept(reinterpret_cast<const char*>(caps), sizeof caps);
  write_file(file, before);
  if (!set_caps()) GTEST_SKIP() << "this file system keeps no security.capability: " << std::strerror(errno);
  // Root: stamped, and the capabilities put back as they were.
  expect_stamped(file, before, 2, "2");
  EXPECT_EQ(caps_now(), kept);
  // Another user, the owner: refused untouched, the capabilities kept.
  write_file(file, before);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(set_caps());
  run_options nobody{{file.string()}};
  nobody.unprivileged = true;
  nobody.program = testing::tool_copy(dir());
  EXPECT_EQ(run_ok(nobody, {file.string(), CAPABILITIES_CAUSE}),
            scanning(file.string()) + "ERROR: Unable to keep the capabilities of " + file.string() + testing::NL);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(caps_now(), kept);
  // Root without CAP_SETFCAP (a container's root, setpriv's bounding set)
  // may not set them again either: refused the same.
  if (!testing::under_emulator() && ::access("/usr/bin/setpriv", X_OK) == 0) {
    write_file(file, before);
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_TRUE(set_caps());
    EXPECT_EQ(run_ok(without_capabilities("-setfcap", file.string()), {file.string(), CAPABILITIES_CAUSE}),
              scanning(file.string()) + "ERROR: Unable to keep the capabilities of " + file.string() + testing::NL);
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(caps_now(), kept);
  } else {
    std::printf("skipped the row of root without CAP_SETFCAP: it runs the tool through setpriv, natively\n");
  }
  // IMA: a sha256 digest record (type 4, algorithm 4, 32 bytes), which
  // would no longer match; a signature (type 3), refused as one.
  const fs::path ima = path("ima.bin");
  const struct {
    const char* what;
    unsigned char type;
    std::string out;
    const char* cause;
  } records[] = {
      {"an IMA digest", 0x04, "ERROR: Unable to update the checksums of " + ima.string(),
       "security.ima holds the file's digest, which the new bytes would not match"},
      {"an IMA signature", 0x03, "ERROR: " + ima.string() + " is signed: stamp it before signing",
       "security.ima holds a signature over the file"},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.what);
    write_file(ima, before);
    unsigned char record[34] = {r.type, 0x04};
    if (::setxattr(ima.c_str(), "security.ima", record, sizeof record, 0) != 0) {
      std::printf("skipped the row of %s: security.ima cannot be set so here: %s\n", r.what, std::strerror(errno));
      continue;
    }
    EXPECT_EQ(run_ok(run_options{{ima.string()}}, {ima.string(), r.cause}), scanning(ima.string()) + r.out + testing::NL);
    EXPECT_EQ(read_file(ima), before);
    fs::remove(ima);
  }
}

// The clock read through libfaketime at 1969-12-31 23:59:59 UTC, which
// time() reports as (time_t)-1: a time to stamp, not a failed read.
TEST_F(CliTest, SecondBeforeTheEpochIsStampedThroughFaketime) {
  if (testing::TOOL_IS_WINDOWS || testing::under_emulator())
    GTEST_SKIP() << "libfaketime is preloaded into native programs of this machine only";
  const char* const libs[] = {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                              "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"};
  const char* lib = nullptr;
  for (const char* l : libs)
    if (::access(l, R_OK) == 0) lib = l;
  if (lib == nullptr) GTEST_SKIP() << "no libfaketime here (Debian's faketime package)";
  const fs::path file = path("epoch.bin");
  const std::string before = with_placeholder(std::string(64, '.'), 3);
  write_file(file, before);
  run_options options{{file.string()}};
  options.env = {std::string("LD_PRELOAD=") + lib, "FAKETIME=@1969-12-31 23:59:59",
                 "FAKETIME_DONT_RESET=1", "DONT_FAKE_MONOTONIC=1",
                 "ASAN_OPTIONS=verify_asan_link_order=0"};
  EXPECT_EQ(run_ok(options), patching(file.string(), "3"));
  const std::string field = read_file(file).substr(3, STAMP_FIELD_SIZE);
  // The clock ticks on from that second; the run may end past midnight.
  EXPECT_TRUE(field == "COMPILED ON 12/31/69 - 23:59" || field == "COMPILED ON 01/01/70 - 00:00")
      << field;
}

// Where the kernel copies page-cache pages to matters: a destination a few
// bytes past a page boundary costs several times one on it. Every read of
// the scan lands on one, the first and the carried-over ones alike.
TEST_F(CliTest, ReadsLandOnPageBoundaries) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  const fs::path file = path("chunks.bin");
  write_file(file, std::string(3 * DEFAULT_CHUNK_SIZE + 1000, '.'));
  const fs::path log = path("reads.log");
  run_options options{{file.string()}};
  options.env = preload_env("STAMPTAG_TEST_READ_LOG=" + log.string());
  EXPECT_EQ(run_ok(options), not_found(file.string()));
  // four chunks and the read that meets the end
  EXPECT_EQ(read_file(log), "0\n0\n0\n0\n0\n");
}

// A read that fails (EIO, as a failing disk gives; the preloaded fake
// fails every read of a regular file) is reported, and nothing written.
// (/proc/self/mem, whose reads fail so too, is now refused before it is
// opened, as every file of procfs is.)
TEST_F(CliTest, ReadFailureIsReported) {
  if (const char* why = why_no_preload()) GTEST_SKIP() << why;
  const fs::path file = path("eio.bin");
  const std::string before = with_placeholder(std::string(64, '.'), 5);
  write_file(file, before);
  run_options options{{file.string()}};
  options.env = preload_env("STAMPTAG_TEST_READ=eio");
  EXPECT_EQ(run_ok(options, {file.string(), IO_ERROR}),
            scanning(file.string()) + "ERROR: Unable to read " + file.string() + testing::NL);
  EXPECT_EQ(read_file(file), before);
}

}  // namespace
}  // namespace stamptag
