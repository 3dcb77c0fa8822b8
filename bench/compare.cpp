// Whole-process comparison of stamptag with the tools a user would hold it
// against, on generated data sets, runs interleaved so that machine noise
// falls on every tool alike. Prints medians and the ratios side by side.
//
// usage: stamptag_compare LAUNCHER STAMPTAG WINDOW_SCAN DATA_DIR [RUNS [WINDOW_RUNS]]
//
// RUNS (default 15) runs of each fast tool per data set; the window scan,
// some 20 s a run, takes part in the first WINDOW_RUNS (default 5) rounds.
#include <algorithm>
#include <random>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include "platform.hpp"
#include "search.hpp"
#include "field.hpp"
#include "scan.hpp"
#include "digest.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t GIB = 1ull << 30;
constexpr std::size_t BLOCK = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stamptag_compare: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct sample {
  double seconds;
  long max_rss_kib;
  std::uint64_t bytes_read;  // rchar: every byte the process read()
  long minor_faults;
};

// The launcher's pipes (see launcher.c): commands out, reports back.
FILE* to_launcher = nullptr;
FILE* from_launcher = nullptr;

void start_launcher(const std::string& path) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    dup2(down[0], 0);
    dup2(up[1], 1);
    close(down[1]);
    close(up[0]);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(down[0]);
  close(up[1]);
  to_launcher = fdopen(down[1], "w");
  from_launcher = fdopen(up[0], "r");
  if (!to_launcher || !from_launcher) die("fdopen");
}

// Runs |argv| with standard output and error on /dev/null.
sample run(const std::vector<std::string>& argv) {
  for (const auto& a : argv) std::fwrite(a.c_str(), 1, a.size() + 1, to_launcher);
  std::fputc('\n', to_launcher);
  if (std::fflush(to_launcher) != 0) die("write to launcher");
  sample s{};
  unsigned long long rchar = 0;
  int status = -1;
  if (std::fscanf(from_launcher, "%lf %ld %llu %d %ld", &s.seconds, &s.max_rss_kib, &rchar, &status,
                  &s.minor_faults) != 5) {
    std::fprintf(stderr, "stamptag_compare: launcher gave no report\n");
    std::exit(1);
  }
  s.bytes_read = rchar;
  // grep and rg exit 1 when they find nothing, which is the point here.
  if (status != 0 && !(status == 1 && (argv[0] == "grep" || argv[0] == "rg"))) {
    std::fprintf(stderr, "stamptag_compare: %s exited with %d\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return s;
}

// The two cores the launcher runs its commands on, and the lower of their
// idle shares, in percent, over the 200 ms before they were picked.
struct core_pair {
  int cpus[2];
  double idle;
};

// Moves the launcher, and so every command after this, to the two cores
// that were the least busy over the next 200 ms (see launcher.c).
core_pair pin_to_idle_pair() {
  std::fputs("@pin\n", to_launcher);
  if (std::fflush(to_launcher) != 0) die("write to launcher");
  core_pair pair{{-1, -1}, 0};
  double idle[2] = {0, 0};
  if (std::fscanf(from_launcher, "%d %d %lf %lf", &pair.cpus[0], &pair.cpus[1], &idle[0], &idle[1]) != 4) {
    std::fprintf(stderr, "stamptag_compare: launcher gave no report of its cores\n");
    std::exit(1);
  }
  pair.idle = pair.cpus[1] < 0 ? 0.0 : std::min(idle[0], idle[1]);
  return pair;
}

// Moves this process to |pair|'s cores, where the launcher found two, or
// with |pair| null back to every core it was allowed at the start.
void run_here_on(const core_pair* pair) {
  static cpu_set_t everywhere;
  static const bool saved = sched_getaffinity(0, sizeof everywhere, &everywhere) == 0;
  if (pair == nullptr) {
    if (saved) (void)sched_setaffinity(0, sizeof everywhere, &everywhere);
    return;
  }
  if (pair->cpus[1] < 0) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(pair->cpus[0], &two);
  CPU_SET(pair->cpus[1], &two);
  (void)sched_setaffinity(0, sizeof two, &two);
}

// The seconds from |t0| to |t1|, two CLOCK_MONOTONIC readings.
double seconds_between(const timespec& t0, const timespec& t1) {
  return static_cast<double>(t1.tv_sec - t0.tv_sec) + 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
}

// Groups of the scan's three ways' runs in each round (see the rounds).
constexpr int SCAN_GROUPS = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each round's ratio |a[r] / b[r]|, where b[r] was measured.
std::vector<double> paired_ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < a.size() && r < b.size(); ++r)
    if (b[r] > 0) ratios.push_back(a[r] / b[r]);
  return ratios;
}

// The median of each round's ratio |a[r] / b[r]|: a round's commands run
// within a second of each other, so a change in the machine's load over a
// set's rounds (other tenants, reclaim) falls on both sides of each ratio
// rather than on one median or the other.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  const std::vector<double> ratios = paired_ratios(a, b);
  return ratios.empty() ? 0.0 : median(ratios);
}

// The first and third quartiles of the same ratios: how far the median
// above could move with the machine's noise.
std::pair<double, double> paired_quartiles(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios = paired_ratios(a, b);
  if (ratios.empty()) return {0.0, 0.0};
  std::sort(ratios.begin(), ratios.end());
  return {ratios[(ratios.size() - 1) / 4], ratios[(3 * (ratios.size() - 1)) / 4]};
}

// The fraction of |path|'s data (holes left out) that the page cache
// holds, by mincore over a mapping that touches none of it.
double cached_fraction(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) die("open " + path.string());
  const off_t size = lseek(fd, 0, SEEK_END);
  const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t pages = 0, cached = 0;
  void* const map = size > 0 ? mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0) : nullptr;
  if (map == MAP_FAILED) die("mmap " + path.string());
  std::vector<unsigned char> vec;
  for (off_t at = 0; at < size;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // holes to the end
    off_t end = lseek(fd, data, SEEK_HOLE);
    if (end < 0 || end > size) end = size;
    const off_t start = data - data % page;
    const auto length = static_cast<std::size_t>(end - start);
    vec.resize((length + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
    if (mincore(static_cast<unsigned char*>(map) + start, length, vec.data()) != 0) die("mincore " + path.string());
    for (const unsigned char v : vec) cached += v & 1;
    pages += vec.size();
    at = end;
  }
  if (map != nullptr) munmap(map, static_cast<std::size_t>(size));
  close(fd);
  return pages == 0 ? 1.0 : static_cast<double>(cached) / static_cast<double>(pages);
}

// Written back and dropped from the page cache: a set done with leaves
// the memory to the next one. Without it the bench's own sets, and the
// zero pages that dd, cat and rg read from the sparse set's holes (some
// 6 GiB), filled this 24 GiB machine, and reclaim evicted parts of the
// set being timed: reads from the disk, in some rounds and not others.
void drop_cached(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) die("open " + path.string());
  if (fdatasync(fd) != 0) die("fdatasync " + path.string());
  const int e = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (e != 0) {
    errno = e;
    die("posix_fadvise " + path.string());
  }
  close(fd);
}

void write_all(int fd, const unsigned char* p, std::size_t n, const std::string& name) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("write " + name);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Overwrites any placeholder the material happens to hold, so that every
// tool reads the whole file.
void defuse(unsigned char* p, std::size_t n) {
  std::size_t at;
  while ((at = stamptag::find_field(p, n)) != stamptag::NOT_FOUND) p[at] = 'c';
}

// Writes |size| bytes to |path| unless a file of that size is there from an
// earlier run: pseudo-random bytes without |list_sources|, else the
// contents of the files it lists, repeated as needed. The listing walks
// whole directory trees, so it only runs when the file must be made.
void generate(const fs::path& path, std::uint64_t size,
              std::vector<fs::path> (*list_sources)() = nullptr) {
  if (fs::exists(path) && fs::file_size(path) == size) return;
  const std::vector<fs::path> sources = list_sources ? list_sources() : std::vector<fs::path>{};
  std::fprintf(stderr, "generating %s...\n", path.c_str());
  const fs::path tmp = path.string() + ".tmp";
  const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die("create " + tmp.string());
  std::vector<unsigned char> block(BLOCK + stamptag::STAMP_FIELD_SIZE);
  std::uint64_t written = 0, state = 0x9e3779b97f4a7c15ull;
  std::size_t source = 0;
  int in = -1;
  while (written < size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, size - written));
    if (sources.empty()) {
      for (std::size_t i = 0; i < n; i += 8) {
        state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
        const std::uint64_t r = state * 0x2545f4914f6cdd1dull;
        std::memcpy(block.data() + i, &r, std::min<std::size_t>(8, n - i));
      }
    } else {
      std::size_t filled = 0;
      while (filled < n) {
        if (in < 0) in = open(sources[source].c_str(), O_RDONLY);
        const ssize_t r = in < 0 ? 0 : read(in, block.data() + filled, n - filled);
        if (r > 0) {
          filled += static_cast<std::size_t>(r);
          continue;
        }
        if (in >= 0) close(in);
        in = -1;
        source = (source + 1) % sources.size();
      }
    }
    defuse(block.data(), n);
    write_all(out, block.data(), n, tmp.string());
    written += n;
  }
  if (in >= 0) close(in);
  if (close(out) != 0) die("close " + tmp.string());
  fs::rename(tmp, path);
}

std::vector<fs::path> files_under(const fs::path& dir, bool recursive, bool (*keep)(const fs::path&)) {
  std::vector<fs::path> out;
  std::error_code ec;
  auto add = [&](const fs::directory_entry& e) {
    if (e.is_regular_file(ec) && !e.is_symlink(ec) && keep(e.path())) out.push_back(e.path());
  };
  if (recursive)
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec)) add(e);
  else
    for (const auto& e : fs::directory_iterator(dir, ec)) add(e);
  std::sort(out.begin(), out.end());
  return out;
}

// A PE32+ image of |size| pseudo-random bytes behind its headers, with the
// placeholder at |field_at| and a valid CheckSum (the 16-bit word sum,
// folded, plus the length, as the loader's check computes it).
std::vector<unsigned char> make_pe_image(std::size_t size, std::size_t field_at) {
  std::vector<unsigned char> f(size);
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  for (auto& b : f) {
    state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
    b = static_cast<unsigned char>((state * 0x2545f4914f6cdd1dull) >> 56);
  }
  std::fill(f.begin(), f.begin() + 0x200, 0);
  auto put = [&f](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
  };
  f[0] = 'M';
  f[1] = 'Z';
  put(0x3c, 0x80, 4);
  std::memcpy(&f[0x80], "PE\0\0", 4);
  put(0x80 + 20, 240, 2);
  put(0x98, 0x20b, 2);
  put(0x98 + 108, 16, 4);
  defuse(f.data(), f.size());
  std::memcpy(&f[field_at], stamptag::PLACEHOLDER_TEXT, stamptag::STAMP_FIELD_SIZE);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < size; i += 2) {
    if (i >= 0x98 + 64 && i < 0x98 + 68) continue;
    sum += f[i] | (i + 1 < size ? f[i + 1] << 8 : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  put(0x98 + 64, static_cast<std::uint32_t>(((sum & 0xffff) + (sum >> 16)) + size), 4);
  return f;
}

// Reads up to |size| bytes of |in| into |data|, continuing short reads;
// fewer only at the end of the file.
std::size_t read_up_to(int in, unsigned char* data, std::size_t size, const fs::path& name) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = read(in, data + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read " + name.string());
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// Writes |from|'s bytes to |to| anew, in writes of |write_size| bytes:
// the page cache then holds |to| as such writes leave it. |from| may be
// |to|: it is read whole first, through a temporary name.
void rewrite(const fs::path& from, const fs::path& to, std::size_t write_size) {
  const fs::path source = from == to ? fs::path(to.string() + ".old") : from;
  if (from == to) fs::rename(from, source);
  fs::remove(to);
  const int in = open(source.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) die("rewrite " + to.string());
  std::vector<unsigned char> block(write_size);
  for (;;) {
    const std::size_t filled = read_up_to(in, block.data(), write_size, source);
    if (filled == 0) break;
    write_all(out, block.data(), filled, to.string());
  }
  close(in);
  if (close(out) != 0) die("close " + to.string());
  if (from == to) fs::remove(source);
}

// |from| written to |to| in pieces of 1 to 32 MiB, each in writes of a
// size of its own (4 KiB, 64 KiB, 1 MiB or the whole piece), as files
// joined with cat, or an image that a script assembled, leave the page
// cache: large folios and 4 KiB pages in runs of every length.
void rewrite_mixed(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) die("rewrite " + to.string());
  std::uint32_t state = 20270102;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<unsigned char> piece;
  for (;;) {
    const std::size_t piece_size = static_cast<std::size_t>(1 + next() % 32) << 20;
    const std::size_t sizes[] = {4u << 10, 64u << 10, 1u << 20, piece_size};
    const std::size_t write_size = sizes[next() % 4];
    piece.resize(piece_size);
    const std::size_t filled = read_up_to(in, piece.data(), piece_size, from);
    if (filled == 0) break;
    for (std::size_t at = 0; at < filled; at += write_size)
      write_all(out, piece.data() + at, std::min(write_size, filled - at), to.string());
  }
  close(in);
  if (close(out) != 0) die("close " + to.string());
}

// An 8 GiB sparse file: 1 MiB data regions of |material| every 256 MiB,
// holes between, no placeholder.
void make_sparse(const fs::path& path, const fs::path& material) {
  fs::remove(path);
  const int in = open(material.c_str(), O_RDONLY);
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || ftruncate(out, static_cast<off_t>(8 * GIB)) != 0) die("create " + path.string());
  std::vector<unsigned char> region(BLOCK);
  for (std::uint64_t at = 0; at < 8 * GIB; at += 256u << 20) {
    if (pread(in, region.data(), region.size(), static_cast<off_t>(at % GIB)) != static_cast<ssize_t>(region.size()))
      die("read " + material.string());
    if (pwrite(out, region.data(), region.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(region.size()))
      die("write " + path.string());
  }
  close(in);
  if (close(out) != 0) die("close " + path.string());
}

// A 256 MiB program as gcc and ld write it: a C main and 256 MiB of
// |material| in .rodata, through the assembler's .incbin.
void link_program(const fs::path& path, const fs::path& material, const fs::path& dir) {
  fs::remove(path);
  const fs::path blob = dir / "linked-blob.bin", source = dir / "linked.c";
  {
    const int in = open(material.c_str(), O_RDONLY);
    const int out = open(blob.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) die("create " + blob.string());
    std::vector<unsigned char> block(BLOCK);
    for (std::uint64_t done = 0; done < (256u << 20); done += BLOCK) {
      if (read(in, block.data(), block.size()) != static_cast<ssize_t>(block.size())) die("read " + material.string());
      write_all(out, block.data(), block.size(), blob.string());
    }
    close(in);
    if (close(out) != 0) die("close " + blob.string());
  }
  FILE* c = std::fopen(source.c_str(), "w");
  if (c == nullptr) die("create " + source.string());
  std::fprintf(c, "__asm__(\".section .rodata\\n.globl blob\\nblob: .incbin \\\"%s\\\"\\n.text\\n\");\n"
                  "extern const char blob[];\nint main(void) { return blob[0]; }\n", blob.c_str());
  std::fclose(c);
  const std::string cc = "gcc -O1 -o '" + path.string() + "' '" + source.string() + "'";
  if (std::system(cc.c_str()) != 0) die("gcc");
  fs::remove(blob);
}

void write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("create " + path.string());
  write_all(fd, bytes.data(), bytes.size(), path.string());
  if (close(fd) != 0) die("close " + path.string());
}

std::string cpu_model() {
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  char line[256];
  std::string model = "unknown";
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "model name", 10) == 0) {
      const char* colon = std::strchr(line, ':');
      model = colon ? colon + 2 : line;
      model.erase(model.find_last_not_of("\n ") + 1);
      break;
    }
  }
  if (f) std::fclose(f);
  return model;
}

}  // namespace

// The sync's cost: a stamp of a 2 MB program (the placeholder in its
// middle), with the tool's sync and without it (the same binary, its
// fsync and fdatasync preloaded away), on tmpfs, on the data directory's
// file system, and (as root) on ext4 in a loop image. Each run starts from
// a file written and synced afresh, so only the stamp's own page is dirty.
void sync_cost(const fs::path& data, const std::string& stamptag, int runs) {
  struct place {
    std::string name;
    fs::path dir;
  };
  std::vector<place> places = {{"tmpfs", "/dev/shm"}, {"data dir", data}};
  // The loop device in direct I/O, so that its writes reach the disk
  // under the image rather than that file system's page cache.
  const fs::path image = data / "sync-ext4.img", mounted = data / "sync-ext4", device = data / "sync-loop";
  bool loop = false;
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    fs::create_directories(mounted);
    const std::string make = "truncate -s 256M '" + image.string() + "' && losetup -f --show --direct-io=on '" +
                             image.string() + "' >'" + device.string() + "' && mkfs.ext4 -q -F \"$(cat '" +
                             device.string() + "')\" && mount \"$(cat '" + device.string() + "')\" '" +
                             mounted.string() + "'";
    loop = std::system(make.c_str()) == 0;
    if (loop) places.push_back({"ext4 loop", mounted});
  }
  if (!loop) std::printf("\n(no ext4 loop image for the sync's cost: that needs root)\n");
  std::vector<unsigned char> program(2 << 20);
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<unsigned char>(i * 131 % 251);
  defuse(program.data(), program.size());
  std::memcpy(program.data() + (1 << 20), stamptag::PLACEHOLDER_TEXT, stamptag::STAMP_FIELD_SIZE);
  std::printf("\nthe sync's cost: a stamp of a 2 MB file, whole processes, %d interleaved runs, and the\n"
              "fdatasync of its one changed page alone, in this process (medians, ms):\n", runs);
  std::printf("%-10s %-12s %10s %10s %10s %12s\n", "where", "file system", "synced", "no sync", "difference",
              "fdatasync");
  for (const place& p : places) {
    if (!fs::is_directory(p.dir)) continue;
    const fs::path file = p.dir / "stamptag-sync-bench.bin";
    std::vector<double> with, without;
    for (int r = 0; r < 2 * runs; ++r) {
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) die("create " + file.string());
      write_all(fd, program.data(), program.size(), file.string());
      if (fsync(fd) != 0 || close(fd) != 0) die("sync " + file.string());
      const bool synced = r % 2 == 0;
      const sample s = run({"env", std::string("LD_PRELOAD=") + (synced ? "" : STAMPTAG_NO_SYNC), stamptag,
                            file.string()});
      (synced ? with : without).push_back(s.seconds);
    }
    std::string type = "?";
    {
      FILE* const stat = popen(("stat -f -c %T '" + p.dir.string() + "'").c_str(), "r");
      char line[64] = {};
      if (stat != nullptr && std::fgets(line, sizeof line, stat) != nullptr) type = std::strtok(line, "\n");
      if (stat != nullptr) pclose(stat);
    }
    // The sync alone, in this process: one changed page of a file whose
    // other pages are on the disk, as the tool leaves it.
    std::vector<double> alone;
    {
      const int fd = open(file.c_str(), O_WRONLY);
      if (fd < 0 || fsync(fd) != 0) die("sync " + file.string());
      for (int r = 0; r < runs; ++r) {
        if (pwrite(fd, stamptag::PLACEHOLDER_TEXT, stamptag::STAMP_FIELD_SIZE, 1 << 20) !=
            static_cast<ssize_t>(stamptag::STAMP_FIELD_SIZE))
          die("pwrite " + file.string());
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        if (fdatasync(fd) != 0) die("fdatasync " + file.string());
        clock_gettime(CLOCK_MONOTONIC, &t1);
        alone.push_back(seconds_between(t0, t1));
      }
      if (close(fd) != 0) die("close " + file.string());
    }
    std::printf("%-10s %-12s %10.3f %10.3f %10.3f %12.3f\n", p.name.c_str(), type.c_str(), median(with) * 1e3,
                median(without) * 1e3, (median(with) - median(without)) * 1e3, median(alone) * 1e3);
    fs::remove(file);
  }
  if (loop) {
    (void)std::system(("umount '" + mounted.string() + "' && losetup -d \"$(cat '" + device.string() + "')\"").c_str());
    fs::remove(image);
    fs::remove(device);
  }
}

// The formats' fix-ups' cost: a file of about |size| bytes of each format,
// stamped (its checksums or hashes updated too), against the same bytes as
// a plain file, stamped plain. Each run starts from the unstamped bytes,
// written afresh (into the page cache); the formats' runs are interleaved.
// The goal, |goal| times the plain file, is for the formats that need no
// pass over their whole payload: a FIT's digests, a DFU suffix's and a
// U-Boot environment's CRCs (checked whole before they are believed) do.
void format_costs(const fs::path& data, const std::string& stamptag, std::size_t size, int runs, double goal) {
  const fs::path formats = data / ("formats-" + std::to_string(size));
  const std::string make = std::string("bash '") + STAMPTAG_SOURCE_DIR + "/bench/format_samples.sh' '" +
                           STAMPTAG_SOURCE_DIR + "' '" + formats.string() + "' " + std::to_string(size);
  if (std::system(make.c_str()) != 0) die("bench/format_samples.sh");
  write_file(formats / "checksum.exe", make_pe_image(size, size * 40000 / 65536));
  struct sample_file {
    std::string name;
    std::vector<unsigned char> bytes;
    std::vector<double> secs;
  };
  std::vector<sample_file> samples;
  for (const fs::path& f : files_under(formats, false, [](const fs::path&) { return true; })) {
    sample_file s{f.filename().string(), {}, {}};
    const int fd = open(f.c_str(), O_RDONLY);
    if (fd < 0) die("open " + f.string());
    std::vector<unsigned char> chunk(1 << 20);
    for (ssize_t n; (n = read(fd, chunk.data(), chunk.size())) > 0;) s.bytes.insert(s.bytes.end(), chunk.data(), chunk.data() + n);
    close(fd);
    samples.push_back(std::move(s));
  }
  const fs::path work = data / "stamp-sample";
  (void)pin_to_idle_pair();
  for (int r = 0; r < runs; ++r) {
    for (sample_file& s : samples) {
      write_file(work, s.bytes);
      s.secs.push_back(run({stamptag, work}).seconds);
      // The tool exits 0 on a refusal too: what counts is the file.
      const int fd = open(work.c_str(), O_RDONLY);
      std::vector<unsigned char> after(s.bytes.size() + 1);
      std::size_t got = 0;
      for (ssize_t n; fd >= 0 && (n = read(fd, after.data() + got, after.size() - got)) > 0;) got += static_cast<std::size_t>(n);
      if (fd >= 0) close(fd);
      if (got != s.bytes.size() || stamptag::find_field(after.data(), s.bytes.size()) != stamptag::NOT_FOUND) {
        std::fprintf(stderr, "stamptag_compare: %s was not stamped\n", s.name.c_str());
        std::exit(1);
      }
    }
  }
  double plain = 0;
  for (const sample_file& s : samples)
    if (s.name == "plain.bin") plain = median(s.secs);
  std::printf("\nstamping a file of about %.0f KiB of each format, %d interleaved runs (goal: <= %.1f the plain "
              "file, where no pass over the whole payload is needed):\n",
              static_cast<double>(size) / 1024, runs, goal);
  std::printf("%-14s %10s %9s %9s  %s\n", "file", "KiB", "ms", "/ plain", "goal");
  for (const sample_file& s : samples) {
    const bool whole_pass = s.name == "image.fit" || s.name == "suffixed.dfu" || s.name == "uboot.env";
    const double ratio = plain > 0 ? median(s.secs) / plain : 0.0;
    std::printf("%-14s %10.1f %9.3f %9.2f  %s\n", s.name.c_str(), static_cast<double>(s.bytes.size()) / 1024,
                median(s.secs) * 1e3, ratio,
                whole_pass ? "(a pass over the payload)" : ratio <= goal ? "met" : "NOT met");
  }
  std::fflush(stdout);
}

// Each digest a FIT image's hash nodes take, in process over 64 MiB (the
// best of five), against `openssl speed -evp` on this machine. Goal: 0.8.
void digest_rates() {
  const struct {
    const char* name;
    stamptag::digest_kind kind;
  } digests[] = {{"md5", stamptag::digest_kind::md5},       {"sha1", stamptag::digest_kind::sha1},
                 {"sha256", stamptag::digest_kind::sha256}, {"sha384", stamptag::digest_kind::sha384},
                 {"sha512", stamptag::digest_kind::sha512}};
  std::vector<unsigned char> bytes(64u << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  std::printf("\ndigests, MB/s: stamptag in process, openssl speed -evp (64 KiB blocks), ratio (goal: >= 0.8)\n");
  for (const auto& d : digests) {
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
      timespec t0{}, t1{};
      clock_gettime(CLOCK_MONOTONIC, &t0);
      unsigned char out[stamptag::MAX_DIGEST_SIZE];
      stamptag::compute_digest(d.kind, bytes.data(), bytes.size(), out);
      clock_gettime(CLOCK_MONOTONIC, &t1);
      best = std::min(best, seconds_between(t0, t1));
    }
    const double ours = static_cast<double>(bytes.size()) / best / 1e6;
    // openssl's last line: the name, then a rate in thousands of bytes a
    // second for each block size asked for.
    const std::string command = std::string("openssl speed -evp ") + d.name + " -bytes 65536 -seconds 1 2>/dev/null | tail -n 1";
    double theirs = 0;
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, p) != nullptr) {
        char name[64] = {};
        double k = 0;
        if (std::sscanf(line, "%63s %lfk", name, &k) == 2) theirs = k * 1e3 / 1e6;
      }
      pclose(p);
    }
    if (theirs > 0) {
      std::printf("%-8s %8.0f %8.0f %6.2f  %s\n", d.name, ours, theirs, ours / theirs, ours / theirs >= 0.8 ? "met" : "NOT met");
    } else {
      std::printf("%-8s %8.0f %8s  (openssl speed did not run)\n", d.name, ours, "-");
    }
  }
  std::fflush(stdout);
}

// The mapped scan's window size and page advice, in this process, on
// each set: the tool's choice (DEFAULT_WINDOW_SIZE, DEFAULT_MAP_ADVICE)
// is the one that wins on the large-folio sets; the read path, and the
// copy alone under it, for comparison, which wins on the small-folio
// ones (the tool's choice there).
unsigned char in_process_buffer[stamptag::scan_buffer_size(stamptag::DEFAULT_CHUNK_SIZE)];
struct in_process_variant {
  const char* name;
  std::size_t window;  // 0: the read path
  stamptag::map_advice advice;
  stamptag::scan_path path = stamptag::scan_path::mapped;
  bool helper = false;  // with the helper thread, as the tool scans
};
unsigned char in_process_helper_buffer[stamptag::scan_buffer_size(stamptag::DEFAULT_CHUNK_SIZE)];
using stamptag::map_advice;
// "copy 256K" reads as the read path does and searches nothing: the
// floor under the read path, which is dd's work.
constexpr std::size_t COPY_ONLY = static_cast<std::size_t>(-1);
const in_process_variant IN_PROCESS[] = {
    {"copy 256K", COPY_ONLY, map_advice::none},
    {"read 256K", 0, map_advice::none},
    {"map 2M", 2u << 20, map_advice::none},
    {"map 4M", 4u << 20, map_advice::none},
    {"map 8M", 8u << 20, map_advice::none},
    {"map 16M", 16u << 20, map_advice::none},
    {"4M seq", 4u << 20, map_advice::sequential},
    {"4M popread", 4u << 20, map_advice::populate_read},
    {"4M MAP_POP", 4u << 20, map_advice::map_populate},
    {"16M popread", 16u << 20, map_advice::populate_read},
    // The tool's way: chosen stretch by stretch, at each window size.
    {"chosen 4M", 4u << 20, map_advice::none, stamptag::scan_path::chosen},
    {"chosen 8M", 8u << 20, map_advice::none, stamptag::scan_path::chosen},
    {"chosen 16M", 16u << 20, map_advice::none, stamptag::scan_path::chosen},
    // And with its helper: the tool's scan, and each way forced.
    {"read 2w", 4u << 20, map_advice::none, stamptag::scan_path::read, true},
    {"map 4M 2w", 4u << 20, map_advice::none, stamptag::scan_path::mapped, true},
    {"chosen 4M 2w", 4u << 20, map_advice::none, stamptag::scan_path::chosen, true},
};

// GB/s of each of IN_PROCESS over |file|: the median of |runs| rounds,
// each in a shuffled order, as the whole-process rounds are: a read of
// the file runs faster right after another read than after a mapped scan
// (what the first leaves in the L3 cache serves the second), so a fixed
// order would favour whatever follows a read.
std::vector<double> in_process_rates(const fs::path& file, int runs) {
  std::vector<std::vector<double>> secs(std::size(IN_PROCESS));
  std::vector<std::size_t> order(std::size(IN_PROCESS));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 shuffler(20270103u);
  for (int r = 0; r < runs; ++r) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t i : order) {
      const int fd = open(file.c_str(), O_RDONLY);
      if (fd < 0) die("open " + file.string());
      timespec t0{}, t1{};
      clock_gettime(CLOCK_MONOTONIC, &t0);
      const stamptag::file_handle f{fd};
      stamptag::scan_result res{stamptag::scan_status::not_found, 0};
      if (IN_PROCESS[i].window == COPY_ONLY) {
        unsigned char* const aligned = in_process_buffer + (4096 - reinterpret_cast<std::uintptr_t>(in_process_buffer) % 4096) % 4096;
        while (read(fd, aligned, stamptag::DEFAULT_CHUNK_SIZE) > 0) {
        }
      } else if (IN_PROCESS[i].window == 0) {
        res = stamptag::find_placeholder(f, in_process_buffer, stamptag::DEFAULT_CHUNK_SIZE);
      } else {
        // The windows forced mapped: the measurement is of the mapping.
        const stamptag::scan_helper helper{in_process_helper_buffer, stamptag::DEFAULT_BLOCK_SIZE, nullptr, nullptr};
        res = stamptag::find_placeholder_mapped(f, in_process_buffer, stamptag::DEFAULT_CHUNK_SIZE, IN_PROCESS[i].window,
                                                IN_PROCESS[i].advice, IN_PROCESS[i].path, nullptr,
                                                IN_PROCESS[i].helper ? &helper : nullptr);
      }
      clock_gettime(CLOCK_MONOTONIC, &t1);
      close(fd);
      if (res.status != stamptag::scan_status::not_found) {
        std::fprintf(stderr, "stamptag_compare: the scan of %s did not run to its end\n", file.c_str());
        std::exit(1);
      }
      secs[i].push_back(seconds_between(t0, t1));
    }
  }
  std::vector<double> rates;
  for (std::size_t i = 0; i < std::size(IN_PROCESS); ++i)
    rates.push_back(static_cast<double>(fs::file_size(file)) / median(secs[i]) / 1e9);
  return rates;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: stamptag_compare LAUNCHER STAMPTAG WINDOW_SCAN DATA_DIR [RUNS]\n");
    return 2;
  }
  start_launcher(fs::absolute(argv[1]));
  const std::string stamptag = fs::absolute(argv[2]);
  const std::string window = fs::absolute(argv[3]);
  const fs::path data = argv[4];
  const int runs = std::max(1, argc > 5 ? std::atoi(argv[5]) : 15);
  const int window_runs = std::clamp(argc > 6 ? std::atoi(argv[6]) : 5, 1, runs);
  fs::create_directories(data);
  setenv("LC_ALL", "C", 1);
  setenv("TZ", "UTC0", 1);

  const fs::path random = data / "random.bin", text = data / "text.bin",
                 binaries = data / "binaries.bin";
  generate(random, GIB);
  generate(text, GIB, [] {
    return files_under("/usr/include", true, [](const fs::path& p) { return p.extension() == ".h"; });
  });
  generate(binaries, GIB, [] {
    return files_under("/usr/lib/x86_64-linux-gnu", false, [](const fs::path& p) {
      return p.filename().string().find(".so") != std::string::npos;
    });
  });

  std::printf("CPU: %s; search variant: %s; chunk %zu KiB\n"
              "medians of %d interleaved runs, each round in a shuffled order (window scan: %d), page cache warm;\n"
              "each command twice in a row in a round, the scan's ways five times, the fastest counted (the window\n"
              "scan once); every round's commands on the same two cores, the two idlest over the 200 ms before it\n"
              "(idle: the median over the rounds of the busier core's idle share then);\n"
              "ratios: the median of each round's ratio; cached: what of the set the page cache held, the least\n"
              "before and after its rounds; each set dropped from the page cache when done with\n\n",
              cpu_model().c_str(), stamptag::find_field_variant(),
              stamptag::DEFAULT_CHUNK_SIZE / 1024, runs, window_runs);
  // ripgrep as a user would run it: its default (mmap for one file) and
  // reading through a buffer, as stamptag does.
  const bool have_rg = std::system("rg --version >/dev/null 2>&1") == 0;
  if (!have_rg) std::printf("no rg here: the ripgrep columns are left out (install-deps bench brings it)\n\n");
  // Every kind of file a build leaves, each made afresh just before it is
  // timed, so that the page cache holds it as its writer left it: large
  // writes (large folios), 64 KiB writes, cp's copy and 4 KiB writes (small
  // pieces), a linker's output, and a sparse file of data regions between
  // holes. Times, then ratios, then stamptag's peak RSS, its minor faults
  // per MiB, and what it read().
  const fs::path copied = data / "random-cp.bin", small_writes = data / "random-4k.bin",
                 text_64k = data / "text-64k.bin", linked = data / "linked.bin", sparse = data / "sparse.bin",
                 mixed = data / "mixed.bin";
  struct data_set {
    const char* name;
    fs::path file;
    std::function<void()> make;  // writes the file anew
    bool window;                 // the window scan, some 20 s a run, takes part
  };
  const bool have_linker = std::system("gcc --version >/dev/null 2>&1") == 0;
  std::vector<data_set> sets = {
      {"random", random, [&] { rewrite(random, random, 64 << 20); }, true},
      {"text", text, [&] { rewrite(text, text, 64 << 20); }, true},
      {"binaries", binaries, [&] { rewrite(binaries, binaries, 64 << 20); }, true},
      {"text 64K", text_64k, [&] { rewrite(text, text_64k, 64 << 10); }, false},
      {"random cp", copied, [&] {
         fs::remove(copied);
         if (std::system(("cp '" + random.string() + "' '" + copied.string() + "'").c_str()) != 0) die("cp");
       }, false},
      {"random 4K", small_writes, [&] { rewrite(random, small_writes, 4 << 10); }, false},
      {"sparse 8G", sparse, [&] { make_sparse(sparse, random); }, false},
      {"mixed", mixed, [&] { rewrite_mixed(random, mixed); }, false},
  };
  if (have_linker) sets.push_back({"linked", linked, [&] { link_program(linked, random, data); }, false});
  else std::printf("no gcc here: the linked set is left out\n");
  std::printf("%-10s %7s %8s %7s %7s %7s %7s %8s | %6s %6s %6s %7s %9s | %7s %7s %8s %7s %5s\n", "set", "dd",
              "stamptag", "grep", "rg", "rg", "cat", "window", "st/dd", "st/rg", "st/cat", "grep/st", "window/st",
              "st RSS", "st flt", "st read", "cached", "idle");
  std::printf("%-10s %7s %8s %7s %7s %7s %7s %8s | %6s %6s %6s %7s %9s | %7s %7s %8s %7s %5s\n", "", "s", "s", "s",
              "mmap s", "nomap s", "s", "s", "", "", "", "", "", "KiB", "/MiB", "MiB", "%", "%");
  const std::string needle = stamptag::PLACEHOLDER_TEXT;
  // Each set's whole-process figures, for the goals below.
  struct process_figures {
    double st_dd, st_rg;
    long rss_kib;
    double faults_per_mib;
    double scan_read, scan_mapped, scan_chosen;  // the scan alone, as a process, s
    double chosen_read, chosen_mapped;           // the chosen scan over each forced one
    std::pair<double, double> spread_read, spread_mapped;  // their quartiles
  };
  std::map<std::string, process_figures> figures;
  // The sets the in-process table covers, measured right after the set's
  // whole-process rounds, while the page cache still holds it as made.
  const char* const in_process_sets[] = {"random", "text", "binaries", "text 64K", "random cp", "random 4K", "mixed"};
  std::vector<std::pair<std::string, std::vector<double>>> in_process;
  for (const data_set& set : sets) {
    set.make();
    const double cached_before = cached_fraction(set.file);
    const std::string file = set.file.string();
    const double mib = static_cast<double>(fs::file_size(set.file)) / (1 << 20);
    enum { DD, ST, GREP, CAT, WINDOW, SCAN_READ, SCAN_MAPPED, SCAN_CHOSEN, RG, RG_NO_MMAP };
    std::vector<std::vector<std::string>> commands = {
        {"dd", "if=" + file, "of=/dev/null", "bs=128k"},
        {stamptag, file},
        {"grep", "-a", "-F", "-b", "-o", "-m1", needle, file},
        {"cat", file},
        {window, file},
        {STAMPTAG_SCAN_PATH, file, "read"},
        {STAMPTAG_SCAN_PATH, file, "mapped"},
        {STAMPTAG_SCAN_PATH, file, "chosen"},
    };
    if (have_rg) {
      commands.push_back({"rg", "-a", "-F", "-b", "-o", "-m1", needle, file});
      commands.push_back({"rg", "--no-mmap", "-a", "-F", "-b", "-o", "-m1", needle, file});
    }
    std::vector<std::vector<double>> secs(commands.size());
    long st_rss = 0;
    std::vector<double> st_faults;
    std::uint64_t read_bytes = 0;
    // Each round in an order of its own: a scan runs measurably faster
    // after a command that read the file than after one that mapped it
    // (on the mixed set, a forced read 9% faster after dd than after a
    // mapped scan), so a fixed order would hand each command the same
    // predecessor every round, and its advantage or handicap with it.
    // The scan's three ways, whose ratios are held to 2%, take one place
    // in the order, SCAN_READ's: run side by side, they meet the machine
    // as it is within the same 100 ms or so.
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < commands.size(); ++c)
      if (c != SCAN_MAPPED && c != SCAN_CHOSEN) order.push_back(c);
    std::mt19937 shuffler(20270102u + static_cast<unsigned>(figures.size()));
    std::vector<double> idle;
    // Runs |c| once, keeping the faster run and the larger peak RSS in |best|.
    const auto run_into = [&](std::size_t c, sample* best, bool first) {
      const sample s = run(commands[c]);
      if (first) {
        *best = s;
        return;
      }
      const long rss = std::max(best->max_rss_kib, s.max_rss_kib);
      if (s.seconds < best->seconds) *best = s;
      best->max_rss_kib = rss;
    };
    for (int r = 0; r < runs; ++r) {
      idle.push_back(pin_to_idle_pair().idle);
      std::shuffle(order.begin(), order.end(), shuffler);
      for (const std::size_t c : order) {
        if (c == WINDOW && (!set.window || r >= window_runs)) continue;
        // Each command twice in a row, the fastest run counted: before the
        // tool's helper thread was started off the caller's CPU, it ran
        // about one time in four or five with little time of its own (a
        // forced read of the binaries set took 22 to 43 ms on two cores,
        // 39.6 to 40.8 on one), and the slower run of two was that. The
        // scan's three ways five times each, the three in a shuffled order
        // each time, and on the short sets until the three fastest runs so
        // far add up to 0.3 s: on the sparse set, 2 ms a run, runs of the
        // same calls differed by 3 to 5%, and on the program, 7 ms, the
        // chosen way came to 0.98 and 1.01 of the mapped one in two rounds
        // of 40 (in this process 0.95 to 0.96). The three ways' figures
        // come from SCAN_GROUPS such groups a round, each giving one pair
        // of the paired ratios: the chosen way is held to 2% of the faster
        // forced one, and on the mixed set the median of 15 ratios came to
        // 1.000 to 1.023 over five runs of the same code. The window scan,
        // some 6 s a run, runs once.
        if (c == SCAN_READ) {
          for (int group = 0; group < SCAN_GROUPS; ++group) {
            std::size_t ways[] = {SCAN_READ, SCAN_MAPPED, SCAN_CHOSEN};
            sample best[3]{};
            double spent = 0;
            for (int t = 0; t < 5 || (spent < 0.3 && t < 100); ++t) {
              std::shuffle(std::begin(ways), std::end(ways), shuffler);
              for (const std::size_t w : ways) run_into(w, &best[w - SCAN_READ], t == 0);
              // The three fastest runs so far: at most what they took.
              spent += best[0].seconds + best[1].seconds + best[2].seconds;
            }
            for (const std::size_t w : ways) secs[w].push_back(best[w - SCAN_READ].seconds);
          }
          continue;
        }
        sample s{};
        for (int t = 0; t < (c == WINDOW ? 1 : 2); ++t) run_into(c, &s, t == 0);
        secs[c].push_back(s.seconds);
        if (c == ST) {
          st_rss = std::max(st_rss, s.max_rss_kib);
          st_faults.push_back(static_cast<double>(s.minor_faults));
          read_bytes = s.bytes_read;
        }
      }
    }
    const double cached = std::min(cached_before, cached_fraction(set.file));
    const double dd = median(secs[DD]), st = median(secs[ST]), grep = median(secs[GREP]),
                 cat = median(secs[CAT]), win = set.window ? median(secs[WINDOW]) : 0;
    const double rg = have_rg ? median(secs[RG]) : 0, rg_nm = have_rg ? median(secs[RG_NO_MMAP]) : 0;
    const double st_dd = paired_ratio(secs[ST], secs[DD]), st_rg = have_rg ? paired_ratio(secs[ST], secs[RG]) : 0.0;
    std::printf("%-10s %7.3f %8.3f %7.3f %7.3f %7.3f %7.3f %8.2f | %6.2f %6.2f %6.2f %7.2f %9.0f | %7ld %7.2f %8.1f %7.1f %5.0f\n",
                set.name, dd, st, grep, rg, rg_nm, cat, win, st_dd, st_rg, paired_ratio(secs[ST], secs[CAT]),
                paired_ratio(secs[GREP], secs[ST]), set.window ? paired_ratio(secs[WINDOW], secs[ST]) : 0.0, st_rss,
                median(st_faults) / mib, static_cast<double>(read_bytes) / (1 << 20), 100 * cached, median(idle));
    const double scan_read = median(secs[SCAN_READ]), scan_mapped = median(secs[SCAN_MAPPED]);
    figures[set.name] = {st_dd, st_rg, st_rss, median(st_faults) / mib, scan_read, scan_mapped,
                         median(secs[SCAN_CHOSEN]), paired_ratio(secs[SCAN_CHOSEN], secs[SCAN_READ]),
                         paired_ratio(secs[SCAN_CHOSEN], secs[SCAN_MAPPED]),
                         paired_quartiles(secs[SCAN_CHOSEN], secs[SCAN_READ]),
                         paired_quartiles(secs[SCAN_CHOSEN], secs[SCAN_MAPPED])};
    std::fflush(stdout);
    if (std::find_if(std::begin(in_process_sets), std::end(in_process_sets),
                     [&](const char* n) { return std::strcmp(n, set.name) == 0; }) != std::end(in_process_sets))
    {
      // In this process too, on two idle cores, as the tool's helper
      // takes one.
      const core_pair pair = pin_to_idle_pair();
      run_here_on(&pair);
      in_process.emplace_back(set.name, in_process_rates(set.file, window_runs));
      run_here_on(nullptr);
    }
    // The random set stays: the later figures scan it, and it is what
    // the other sets are made of.
    if (set.file != random) drop_cached(set.file);
  }

  std::printf("\nscan of each 1 GiB set in this process, GB/s (%d runs, each in a shuffled order; medians; right after\n"
              "each set's rounds above):\n%-9s", window_runs, "");
  for (const in_process_variant& v : IN_PROCESS) std::printf(" %11s", v.name);
  std::printf("\n");
  for (const auto& [name, rates] : in_process) {
    std::printf("%-9s", name.c_str());
    for (const double r : rates) std::printf(" %11.2f", r);
    std::printf("\n");
  }

  // The goals: the chosen way within 2% of the faster forced one (the
  // scan alone, as processes); the whole tool at most 0.95 of rg's time,
  // at most dd's where the page cache holds large folios (1.05 of it
  // where reading is the faster way, 4 KiB pages: a read is dd's copy
  // plus the search); peak RSS at most 16 MiB.
  std::printf("\ngoals, each set, whole processes (chosen / faster forced <= 1.02; st/rg <= 0.95; st/dd <= 1.00, "
              "or 1.05 where reading is the faster way; RSS <= 16384 KiB):\n");
  std::printf("(the scan's ways in %d groups a round: ratios of %d pairs; q1-q3: their quartiles)\n", SCAN_GROUPS,
              SCAN_GROUPS * runs);
  std::printf("%-10s %8s %8s %8s %8s %13s %7s %7s %7s %9s  %s\n", "set", "read s", "mapped s", "chosen s", "/forced",
              "q1-q3", "faster", "st/rg", "st/dd", "RSS KiB", "verdict");
  for (const data_set& set : sets) {
    const auto it = figures.find(set.name);
    if (it == figures.end()) continue;
    const process_figures& p = it->second;
    const bool reads_win = p.scan_read < p.scan_mapped;
    const double over_faster = reads_win ? p.chosen_read : p.chosen_mapped;
    const std::pair<double, double> spread = reads_win ? p.spread_read : p.spread_mapped;
    const bool met = over_faster <= 1.02 && (!have_rg || p.st_rg <= 0.95) &&
                     p.st_dd <= (reads_win ? 1.05 : 1.00) && p.rss_kib <= 16384;
    std::printf("%-10s %8.4f %8.4f %8.4f %8.3f  %5.3f-%5.3f %7s %7.2f %7.2f %9ld  %s\n", set.name, p.scan_read,
                p.scan_mapped, p.scan_chosen, over_faster, spread.first, spread.second, reads_win ? "read" : "mapped",
                p.st_rg, p.st_dd, p.rss_kib, met ? "met" : "NOT MET");
  }
  std::fflush(stdout);

  // Where in a page the scan's reads land: the tool puts them on a page
  // boundary. The same scan, in this process, with the reads moved off it
  // by a few bytes, shows what that is worth (and a regression, should the
  // alignment ever be lost).
  {
    static unsigned char buffer[stamptag::scan_buffer_size(stamptag::DEFAULT_CHUNK_SIZE)];
    const std::size_t offsets[] = {0, 8, 27, 64, 123};
    std::vector<std::vector<double>> secs(std::size(offsets));
    for (int r = 0; r < window_runs; ++r) {
      for (std::size_t i = 0; i < std::size(offsets); ++i) {
        const int fd = open(random.c_str(), O_RDONLY);
        if (fd < 0) die("open " + random.string());
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        const stamptag::scan_result res = stamptag::find_placeholder(
            stamptag::file_handle{fd}, buffer, stamptag::DEFAULT_CHUNK_SIZE, offsets[i]);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        close(fd);
        if (res.status != stamptag::scan_status::not_found) {
          std::fprintf(stderr, "stamptag_compare: the scan of %s did not run to its end\n", random.c_str());
          std::exit(1);
        }
        secs[i].push_back(seconds_between(t0, t1));
      }
    }
    std::printf("\nscan of 1 GiB random, reads landing at a page offset (%d interleaved runs; "
                "buffer %zu KiB whatever the offset):\n", window_runs,
                stamptag::scan_buffer_size(stamptag::DEFAULT_CHUNK_SIZE) / 1024);
    std::printf("%12s %10s %14s\n", "page offset", "ms", "/ offset 0");
    const double base = median(secs[0]);
    for (std::size_t i = 0; i < std::size(offsets); ++i)
      std::printf("%12zu %10.1f %14.2f%s\n", offsets[i], median(secs[i]) * 1e3, median(secs[i]) / base,
                  offsets[i] == 0 ? "   (the tool's)" : "");
    std::fflush(stdout);
  }

  // Start-up: a small file, where the process costs more than the scan.
  const fs::path small = data / "small-64k.bin", tiny = data / "tiny-1k.bin";
  generate(small, 64 * 1024);
  generate(tiny, 1024);
  std::vector<double> st_small, cat_small;
  long rss_tiny = 0;
  const int small_runs = 20 * runs;
  (void)pin_to_idle_pair();
  for (int r = 0; r < small_runs; ++r) {
    st_small.push_back(run({stamptag, small}).seconds);
    cat_small.push_back(run({"cat", small}).seconds);
    rss_tiny = std::max(rss_tiny, run({stamptag, tiny}).max_rss_kib);
  }
  std::printf("\n64 KiB file, %d runs: stamptag %.3f ms, cat %.3f ms, stamptag/cat %.2f (<=1.0)\n",
              small_runs, median(st_small) * 1e3, median(cat_small) * 1e3,
              median(st_small) / median(cat_small));
  std::printf("peak RSS of stamptag: 1 KiB file %ld KiB (1 GiB files above)\n", rss_tiny);

  format_costs(data, stamptag, 64 * 1024, small_runs, 1.1);
  format_costs(data, stamptag, 100 * 1024 * 1024, runs, 1.5);
  digest_rates();

  // A placeholder at offset 0 of a 1 GiB file: one chunk read, then stop.
  // Sparse: the size is real, the disk and page cache cost nothing.
  const fs::path early = data / "early.bin";
  {
    const int fd = open(early.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(GIB)) != 0 || close(fd) != 0)
      die("create " + early.string());
  }
  std::vector<double> early_secs;
  std::uint64_t early_read = 0;
  for (int r = 0; r < runs; ++r) {
    const int fd = open(early.c_str(), O_WRONLY);
    if (fd < 0) die("open " + early.string());
    if (pwrite(fd, needle.data(), needle.size(), 0) != static_cast<ssize_t>(needle.size()))
      die("pwrite " + early.string());
    if (close(fd) != 0) die("close " + early.string());
    const sample s = run({stamptag, early});
    early_secs.push_back(s.seconds);
    early_read = s.bytes_read;
  }
  std::printf("placeholder at offset 0 of 1 GiB: %.3f ms, %llu bytes read() by the process "
              "(the scan maps one %zu KiB window; what read() read is the dynamic loader's)\n",
              median(early_secs) * 1e3, static_cast<unsigned long long>(early_read),
              stamptag::DEFAULT_WINDOW_SIZE / 1024);
  sync_cost(data, stamptag, runs);
  return 0;
}
