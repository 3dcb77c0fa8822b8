// POSIX implementation of platform.hpp: Linux on every architecture the
// cross presets build, and any other POSIX system without the Linux-only
// parts (write leases).
#include "platform.hpp"
#include "stamp_time.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <csetjmp>
#include <initializer_list>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

namespace stamptag {

namespace {

int fd_of(file_handle file) { return static_cast<int>(file.value); }

// The first failure's cause, kept for failure_cause(): later ones (an
// undo's writes after a failed write) are consequences of it. The
// thread's own: the scan's helper reads too, and its failures are the
// caller's to meet again, or not, in its own reads.
thread_local const char* first_cause = nullptr;

void note_cause(const char* cause) {
  if (first_cause == nullptr) first_cause = cause;
}

void note_failure(int error) { note_cause(std::strerror(error)); }

// Whether two looks at a file looked at the same one.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool start_up() {
  // Started with standard output (or input, or error) closed, the target
  // file would be opened on that descriptor and our messages would be
  // written into it. Fills each closed one with /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd != fd) {
      if (null_fd >= 0) ::close(null_fd);
      return false;
    }
  }
  // A reader that has gone away (`stamptag FILE | head -0`) must not kill
  // the run after the stamp is written: a failed write to standard output
  // is just a failed write, unreported like any other.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) would kill the run at its write, its
  // messages unflushed and the field half written: ignored, the write
  // fails with EFBIG instead, and is reported and undone.
  std::signal(SIGXFSZ, SIG_IGN);
  return true;
}

char** utf8_arguments(int*, char** argv) { return argv; }

// How long an open waits out a write lease that another run holds (see
// try_hold_file_size): its holder lets go within microseconds.
constexpr unsigned LEASE_WAIT_MS = 2000;

namespace {

// True for the kernel's own file systems (procfs, sysfs and the like),
// whose regular files are not data: a read may block for ever
// (/proc/kmsg) or take what another reader needs, and a write at an
// offset replaces a sysfs attribute's whole value. |type| is statfs's
// f_type.
bool pseudo_file_system(std::uint32_t type) {
  constexpr std::uint32_t PSEUDO[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x62656570,  // configfs
      0x73636673,  // securityfs
      0xf97cff8c,  // selinuxfs
      0x43415d53,  // smackfs
      0x0027e0eb,  // cgroup
      0x63677270,  // cgroup2
      0xcafe4a11,  // bpf
      0x6165676c,  // pstore
      0xde5e81e4,  // efivarfs
      0x65735543,  // fusectl
      0x42494e4d,  // binfmt_misc
      0x6e736673,  // nsfs
      0x07655821,  // resctrl
  };
  for (const std::uint32_t pseudo : PSEUDO)
    if (type == pseudo) return true;
  return false;
}

// False when the file named, or open as |fd| (when |name| is null), is on
// one of those file systems.
bool on_data_file_system(const char* name, int fd) {
#if defined(__linux__)
  struct statfs fs;
  const int r = name != nullptr ? ::statfs(name, &fs) : ::fstatfs(fd, &fs);
  // Where the system cannot say, the file is taken as data, as before.
  return r != 0 || !pseudo_file_system(static_cast<std::uint32_t>(fs.f_type));
#else
  (void)name;
  (void)fd;
  return true;
#endif
}

}  // namespace

namespace {

// Opens |name| with |access| (O_RDONLY or O_RDWR), as open_for_update
// describes.
bool open_regular(const char* name, int access, file_handle* out) {
  // The name's type first: opening a FIFO for writing would take a waiting
  // writer's data, a device would be opened read-write, and watchers would
  // see a write, all for a file that is then refused.
  struct stat named;
  if (::stat(name, &named) != 0) {
    note_failure(errno);
    return false;
  }
  if (!S_ISREG(named.st_mode)) {
    note_cause("Not a regular file");
    return false;
  }
  if (!on_data_file_system(name, -1)) {
    note_cause("A file of the kernel's own file systems");
    return false;
  }
  // O_NONBLOCK keeps a FIFO or a device put in the name's place meanwhile
  // from stalling the open; the identity check below refuses it. It also
  // makes a file under another process's write lease refuse the open
  // (EWOULDBLOCK) rather than wait for it: that wait is done here, in
  // short pauses, and bounded.
  int fd = -1;
  for (unsigned waited = 0;; ++waited) {
    fd = ::open(name, access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno != EWOULDBLOCK || waited >= LEASE_WAIT_MS) break;
    pause_ms(1);
  }
  if (fd < 0) {
    note_failure(errno);
    return false;
  }
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !same_file(st, named) ||
      !on_data_file_system(nullptr, fd) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    note_cause("The file was replaced while it was opened");
    ::close(fd);
    return false;
  }
  // Advice only: the scan is correct whether or not the kernel takes it.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  out->value = fd;
  return true;
}

#if defined(__linux__)
constexpr std::uint32_t OVERLAYFS_SUPER_MAGIC = 0x794c7630;

constexpr std::size_t PATH_SIZE = 4096;

// Copies the first |size| bytes of |field|, a path from
// /proc/self/mountinfo whose spaces, tabs, newlines, backslashes and
// commas are written as \NNN in octal, to |out| as the path it is.
void unescape(const char* field, std::size_t size, char (&out)[PATH_SIZE]) {
  const auto octal = [&](std::size_t at) { return at < size && field[at] >= '0' && field[at] <= '7'; };
  std::size_t n = 0;
  for (std::size_t i = 0; i < size && field[i] != '\0' && n + 1 < PATH_SIZE; ++i) {
    if (field[i] == '\\' && octal(i + 1) && field[i + 1] <= '3' && octal(i + 2) && octal(i + 3)) {
      out[n++] = static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out[n++] = field[i];
    }
  }
  out[n] = '\0';
}

// What the mount table says of the overlay that |fd|'s file is on.
struct overlay_mount {
  bool found;
  bool index_on;            // index=on, or the kernel's default and not off
  char root[PATH_SIZE];     // the part of the overlay mounted there
  char point[PATH_SIZE];    // where
  char upper[PATH_SIZE];    // upperdir, as the mounter named it; empty: none
};

// Fills |*found| for the mount of |fd|'s file, found by its ID (statx), or
// by the device number that an overlay of layers on one file system gives
// its files (qemu-user reports no right mount ID).
void find_overlay(int fd, overlay_mount* found) {
  *found = overlay_mount{};
  struct statx sx;
  constexpr unsigned MOUNT_ID = 0x00001000U;  // STATX_MNT_ID, Linux 5.8
  const bool by_id = ::statx(fd, "", AT_EMPTY_PATH, MOUNT_ID, &sx) == 0 && (sx.stx_mask & MOUNT_ID) != 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  std::FILE* const info = std::fopen("/proc/self/mountinfo", "re");
  if (info == nullptr) return;
  char* line = nullptr;
  std::size_t capacity = 0;
  bool off = false;
  // Lines of any length: an overlay of many layers names them all.
  while (!found->found && ::getline(&line, &capacity, info) > 0) {
    unsigned long long id = 0;
    unsigned major = 0, minor = 0;
    int fields_end = 0;
    if (std::sscanf(line, "%llu %*u %u:%u %n", &id, &major, &minor, &fields_end) != 3) continue;
    const char* const tail = std::strstr(line, " - overlay ");
    if (tail == nullptr) continue;
    const bool same_id = by_id && id == sx.stx_mnt_id;
    const bool same_device = major == ::major(st.st_dev) && minor == ::minor(st.st_dev);
    if (!same_id && !same_device) continue;
    found->found = true;
    const char* const root = line + fields_end;
    const char* const root_end = std::strchr(root, ' ');
    if (root_end == nullptr) break;
    const char* const point = root_end + 1;
    const char* const point_end = std::strchr(point, ' ');
    if (point_end == nullptr) break;
    unescape(root, static_cast<std::size_t>(root_end - root), found->root);
    unescape(point, static_cast<std::size_t>(point_end - point), found->point);
    found->index_on = std::strstr(tail, ",index=on") != nullptr;
    off = std::strstr(tail, ",index=off") != nullptr;
    const char* const upper = std::strstr(tail, ",upperdir=");
    if (upper != nullptr) {
      const char* const from = upper + 10;
      unescape(from, std::strcspn(from, ", \n"), found->upper);
    }
  }
  std::free(line);
  std::fclose(info);
  if (found->found && !found->index_on && !off) {
    std::FILE* const fallback = std::fopen("/sys/module/overlay/parameters/index", "re");
    char byte = 'N';
    if (fallback != nullptr) {
      if (std::fread(&byte, 1, 1, fallback) != 1) byte = 'N';
      std::fclose(fallback);
    }
    found->index_on = byte == 'Y';
  }
}

// Whether opening |fd|'s file (of |nlink| names) for writing would part it
// from its other names: on an overlay without index=on, a file of the
// lower layer is copied up under the name it is opened by alone. A file
// that is in the upper layer already (made or copied up there) is not; it
// is looked for there where the upper directory can be reached, and taken
// for a lower one where it cannot.
bool copy_up_would_split(int fd, nlink_t nlink) {
  struct statfs fs;
  if (nlink <= 1 || ::fstatfs(fd, &fs) != 0 || static_cast<std::uint32_t>(fs.f_type) != OVERLAYFS_SUPER_MAGIC)
    return false;
  static overlay_mount mount;
  find_overlay(fd, &mount);
  if (mount.found && mount.index_on) return false;
  if (!mount.found || mount.upper[0] != '/') return true;
  char link[64], named[PATH_SIZE];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, named, sizeof named - 1);
  if (n <= 0) return true;
  named[n] = '\0';
  // The file's path inside the overlay: its path past the mount point,
  // under the part of the overlay mounted there.
  const std::size_t point = std::strlen(mount.point);
  const bool at_root = std::strcmp(mount.point, "/") == 0;
  if (!at_root && (std::strncmp(named, mount.point, point) != 0 || named[point] != '/')) return true;
  const char* const inside = at_root ? named : named + point;
  const char* const root = std::strcmp(mount.root, "/") == 0 ? "" : mount.root;
  char in_upper[3 * PATH_SIZE];
  const int length = std::snprintf(in_upper, sizeof in_upper, "%s%s%s", mount.upper, root, inside);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof in_upper) return true;
  struct stat upper_dir, upper_file;
  if (::stat(mount.upper, &upper_dir) != 0 || !S_ISDIR(upper_dir.st_mode)) return true;
  return ::lstat(in_upper, &upper_file) != 0;
}
#endif

}  // namespace

bool open_for_update(const char* name, file_handle* out) { return open_regular(name, O_RDWR, out); }

bool open_for_scan(const char* name, file_handle* out) {
  // Refused now, as an open for writing would be, without one: an overlay
  // file system copies a file up at its first open for writing, a 20 MB
  // file all for a run that finds no placeholder.
  if (::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
    note_failure(errno);
    return false;
  }
  if (!open_regular(name, O_RDONLY, out)) return false;
#if defined(__linux__)
  // An append-only file, which faccessat passes, opens for appending
  // alone: refused here too, as the open for writing would be.
  int flags = 0;
  constexpr int APPEND_ONLY = 0x00000020;  // FS_APPEND_FL
  if (::ioctl(fd_of(*out), FS_IOC_GETFLAGS, &flags) == 0 && (flags & APPEND_ONLY) != 0) {
    note_failure(EPERM);
    ::close(fd_of(*out));
    return false;
  }
#endif
  return true;
}

reopen_status reopen_for_update(const char* name, file_handle* file) {
  struct stat scanned;
  if (::fstat(fd_of(*file), &scanned) != 0) {
    note_failure(errno);
    return reopen_status::failed;
  }
#if defined(__linux__)
  // A copy-up of a file of an overlay's lower layer makes a new file of
  // the name it was opened by; its other names keep the old one, unless
  // the overlay indexes such files (index=on).
  if (copy_up_would_split(fd_of(*file), scanned.st_nlink)) {
    note_cause("Opening it for writing would copy it up from the overlay's lower layer apart from its "
               "other names (mount the overlay with index=on)");
    return reopen_status::would_split;
  }
#endif
  file_handle update{};
  const char* const cause_before = first_cause;
  if (!open_regular(name, O_RDWR, &update)) {
    if (errno != EMFILE && errno != ENFILE) return reopen_status::failed;
    first_cause = cause_before;
    // No descriptor to spare (a run at its limit): the scanned one goes
    // first, and the new one is checked against what it was.
    ::close(fd_of(*file));
    file->value = -1;
    if (!open_regular(name, O_RDWR, &update)) return reopen_status::failed;
    struct stat opened;
    if (::fstat(fd_of(update), &opened) != 0 || !same_file(opened, scanned)) {
      *file = update;  // closed by the caller
      return reopen_status::replaced;
    }
    *file = update;
    return reopen_status::reopened;
  }
  // Both looked at now, through the open files: on an overlay the one
  // scanned is the one copied up, and they answer alike.
  struct stat now, opened;
  if (::fstat(fd_of(*file), &now) != 0 || ::fstat(fd_of(update), &opened) != 0 || !same_file(now, opened)) {
    ::close(fd_of(update));
    return reopen_status::replaced;
  }
  ::close(fd_of(*file));
  *file = update;
  return reopen_status::reopened;
}

read_status read_next(file_handle file, unsigned char* buffer, std::size_t size,
                      std::size_t* got) {
  for (;;) {
    const ssize_t n = ::read(fd_of(file), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      note_failure(errno);
      return read_status::error;
    }
    *got = static_cast<std::size_t>(n);
    return n == 0 ? read_status::end : read_status::data;
  }
}

bool read_at(file_handle file, std::int64_t offset, unsigned char* buffer, std::size_t size,
             std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const off_t at = offset + static_cast<std::int64_t>(*got);
    const ssize_t n = ::pread(fd_of(file), buffer + *got, size - *got, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      note_failure(errno);
      return false;
    }
    if (n == 0) break;  // the end of the file
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t map_granularity() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 0;
}

bool map_window(file_handle file, std::int64_t offset, std::size_t size, map_advice advice,
                mapped_window* out) {
  // Refused past 4 GiB in a 32-bit process, which the caller then reads:
  // qemu-user, which runs such programs in cross builds, maps those
  // offsets of a file wrongly (zeros where the file has data).
  if (sizeof(void*) < 8 && offset + static_cast<std::int64_t>(size) > (std::int64_t{1} << 32))
    return false;
  int flags = MAP_SHARED;
#if defined(MAP_POPULATE)
  if (advice == map_advice::map_populate) flags |= MAP_POPULATE;
#endif
  void* const p = ::mmap(nullptr, size, PROT_READ, flags, fd_of(file), offset);
  if (p == MAP_FAILED) return false;
  *out = {static_cast<const unsigned char*>(p), size};
  // Linux 5.14's MADV_POPULATE_READ; older headers lack the name.
  constexpr int POPULATE_READ = 22;
  if (advice == map_advice::sequential) (void)::madvise(p, size, MADV_SEQUENTIAL);
  if (advice == map_advice::populate_read) (void)::madvise(p, size, POPULATE_READ);
  return true;
}

void unmap_window(const mapped_window& window) {
  (void)::munmap(const_cast<unsigned char*>(window.data), window.size);
}

namespace {

// The guarded window and where its fault jumps to, for each thread: a
// SIGBUS is taken by the thread whose access faulted.
thread_local const unsigned char* volatile guarded_from = nullptr;
thread_local const unsigned char* volatile guarded_to = nullptr;
thread_local sigjmp_buf guarded_jump;

// The handler stays while any thread's window is guarded: the first guard
// puts it in, the last one out puts back the one before.
pthread_mutex_t guards_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned guards = 0;
struct sigaction before_guards {};

void on_sigbus(int, siginfo_t* info, void*) {
  const auto* const at = static_cast<const unsigned char*>(info->si_addr);
  if (guarded_from != nullptr && at >= guarded_from && at < guarded_to) siglongjmp(guarded_jump, 1);
  // Not ours: the default action, when the faulting access runs again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(SIGBUS, &dfl, nullptr);
}

bool enter_guard() {
  struct sigaction guard {};
  guard.sa_sigaction = on_sigbus;
  guard.sa_flags = SA_SIGINFO;
  ::sigemptyset(&guard.sa_mask);
  (void)::pthread_mutex_lock(&guards_lock);
  const bool in = guards > 0 || ::sigaction(SIGBUS, &guard, &before_guards) == 0;
  if (in) ++guards;
  (void)::pthread_mutex_unlock(&guards_lock);
  return in;
}

void leave_guard() {
  (void)::pthread_mutex_lock(&guards_lock);
  if (--guards == 0) (void)::sigaction(SIGBUS, &before_guards, nullptr);
  (void)::pthread_mutex_unlock(&guards_lock);
}

}  // namespace

bool guarded_read(const mapped_window& window, void (*work)(void*), void* context) {
  if (!enter_guard()) return false;
  volatile bool finished = false;
  if (sigsetjmp(guarded_jump, 1) == 0) {
    guarded_from = window.data;
    guarded_to = window.data + window.size;
    work(context);
    finished = true;
  }
  guarded_from = nullptr;
  guarded_to = nullptr;
  leave_guard();
  return finished;
}

bool seek_to(file_handle file, std::int64_t offset) {
  return ::lseek(fd_of(file), offset, SEEK_SET) == offset;
}

bool file_size(file_handle file, std::int64_t* size) {
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

std::int64_t allocated_bytes(file_handle file) {
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) return -1;
  const std::int64_t blocks = st.st_blocks;  // a blkcnt_t: long or long long by target
  return blocks * 512;                        // POSIX's unit, whatever the block size
}

void read_past_cache(file_handle file, std::int64_t offset, std::size_t size) {
#if defined(__linux__)
  constexpr std::uint32_t FUSE_SUPER_MAGIC = 0x65735546;
  struct statfs fs;
  if (::fstatfs(fd_of(file), &fs) != 0 || static_cast<std::uint32_t>(fs.f_type) != FUSE_SUPER_MAGIC) return;
  // Advice the kernel takes for clean pages, which these are (nothing of
  // ours is written yet), and for whole pages only: rounded out to them.
  const std::int64_t page = static_cast<std::int64_t>(map_granularity());
  const std::int64_t from = offset - offset % page;
  const std::int64_t to = offset + static_cast<std::int64_t>(size);
  (void)::posix_fadvise(fd_of(file), from, to + (page - to % page) % page - from, POSIX_FADV_DONTNEED);
#else
  (void)file;
  (void)offset;
  (void)size;
#endif
}

bool next_data(file_handle file, std::int64_t from, std::int64_t* data, std::int64_t* hole) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
  // Moves the file's position, which every read path sets first anyway.
  const off_t found = ::lseek(fd_of(file), from, SEEK_DATA);
  if (found < 0) {
    if (errno != ENXIO) return false;  // EINVAL: holes not reported here
    *data = -1;
    *hole = -1;
    return true;
  }
  const off_t end = ::lseek(fd_of(file), found, SEEK_HOLE);
  if (end < 0) return false;
  *data = found;
  *hole = end;
  return true;
#else
  (void)file;
  (void)from;
  (void)data;
  (void)hole;
  return false;
#endif
}

std::int64_t minor_faults() {
  rusage usage{};
  // Each of the scan's threads counts its own windows' faults; Linux
  // counts one thread for half what summing the process's threads costs,
  // and the scan asks twice a window.
#if defined(RUSAGE_THREAD)
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
#else
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
#endif
  const std::int64_t faults = usage.ru_minflt;  // a long: 32 bits on some targets
  return faults;
}

namespace {

void* run_helper(void* thread) {
  const helper_thread& self = *static_cast<helper_thread*>(thread);
  self.work(self.context);
  return nullptr;
}

#if defined(__linux__) && defined(__GLIBC__)
// The caller's CPU mask, and the same without the CPU it runs on: a new
// thread is best started on one of the others. Here (Linux 7.3 on a
// virtual machine) a new thread was queued on the CPU of the one that
// started it, and there either waited, while the starter kept that CPU
// busy (as the scan does), for the next load balancing, or took the CPU
// and left the starter waiting: either one waited some 4 ms (a tick)
// before it ran, against 35 us for a thread started with the other CPUs
// as its mask. False where there are no others, or no mask to read (a
// machine of more CPUs than a cpu_set_t holds).
bool masks_for_start(cpu_set_t* allowed, cpu_set_t* others) {
  CPU_ZERO(allowed);
  if (::sched_getaffinity(0, sizeof *allowed, allowed) != 0 || CPU_COUNT(allowed) < 2) return false;
  const int running_on = ::sched_getcpu();
  if (running_on < 0 || running_on >= CPU_SETSIZE) return false;
  const auto here = static_cast<std::size_t>(running_on);
  if (!CPU_ISSET(here, allowed)) return false;
  *others = *allowed;
  CPU_CLR(here, others);
  return true;
}

// Starts |thread| as pthread_create does, on a CPU other than the
// caller's where it may run on one, and then with the caller's mask, so
// that it runs wherever the caller may (a mask widened leaves the thread
// where it is). Where the start mask cannot be set the thread is started
// as usual; where the caller's cannot be put back, it keeps the start
// mask, one CPU short. glibc allocates the attribute's copy of the mask,
// in the caller's thread.
int create_elsewhere(pthread_t* thread, void* (*body)(void*), void* argument) {
  cpu_set_t allowed, others;
  pthread_attr_t attributes;
  if (!masks_for_start(&allowed, &others) || ::pthread_attr_init(&attributes) != 0)
    return ::pthread_create(thread, nullptr, body, argument);
  const int started = ::pthread_attr_setaffinity_np(&attributes, sizeof others, &others) == 0
                          ? ::pthread_create(thread, &attributes, body, argument)
                          : -1;
  (void)::pthread_attr_destroy(&attributes);
  if (started != 0) return ::pthread_create(thread, nullptr, body, argument);
  (void)::pthread_setaffinity_np(*thread, sizeof allowed, &allowed);
  return 0;
}
#endif

}  // namespace

bool start_helper(void (*work)(void*), void* context, helper_thread* out) {
  out->value = 0;
  out->work = work;
  out->context = context;
  // The new thread takes the mask it is started with: all but the faults,
  // which would kill the process if they came while blocked.
  sigset_t blocked, previous;
  ::sigfillset(&blocked);
  for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) ::sigdelset(&blocked, fault);
  if (::pthread_sigmask(SIG_SETMASK, &blocked, &previous) != 0) return false;
  pthread_t thread{};
#if defined(__linux__) && defined(__GLIBC__)
  const int started = create_elsewhere(&thread, run_helper, out);
#else
  const int started = ::pthread_create(&thread, nullptr, run_helper, out);
#endif
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started != 0) return false;
  static_assert(sizeof thread <= sizeof out->value, "a pthread_t held as an integer");
  std::memcpy(&out->value, &thread, sizeof thread);
  return true;
}

void join_helper(helper_thread helper) {
  pthread_t thread{};
  std::memcpy(&thread, &helper.value, sizeof thread);
  (void)::pthread_join(thread, nullptr);
}

unsigned usable_cpus() {
#if defined(__linux__)
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const int count = CPU_COUNT(&cpus);
  return count > 0 ? static_cast<unsigned>(count) : 1;
#else
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
#endif
}

bool write_at(file_handle file, std::int64_t offset, const unsigned char* data,
              std::size_t size, std::size_t* written) {
  *written = 0;
  while (*written < size) {
    const off_t at = offset + static_cast<std::int64_t>(*written);
    const ssize_t put = ::pwrite(fd_of(file), data + *written, size - *written, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {  // an error, or no progress: give up
      note_failure(put < 0 ? errno : ENOSPC);
      return false;
    }
    *written += static_cast<std::size_t>(put);
  }
  return true;
}

lock_status try_hold_file_size(file_handle file) {
#if defined(F_SETLEASE)
  // A write lease: another process's truncate() or open() waits until it
  // is let go (the kernel's lease-break-time at most), where without it a
  // file cut short between the size check and the write would be extended
  // by the write. Refused when others have the file open, or to a user who
  // owns it not and lacks CAP_LEASE. The kernel tells the holder of a
  // process that waits with SIGIO, whose default would end the run before
  // its write: ignored, as the lease is let go right after the write.
  std::signal(SIGIO, SIG_IGN);
  if (::fcntl(fd_of(file), F_SETLEASE, F_WRLCK) == 0) return lock_status::locked;
  // EAGAIN: another process has the file open, for writing or reading.
  return errno == EAGAIN ? lock_status::busy : lock_status::unsupported;
#else
  (void)file;
  return lock_status::unsupported;
#endif
}

namespace {

// True when the kernel lists a lease on |fd| (/proc/self/fdinfo shows the
// file's locks and leases, "LEASE  ACTIVE" or "LEASE  BREAKING").
bool lease_listed(int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const int info = ::open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char text[4096];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(info, text + got, sizeof text - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof text - 1) break;
  }
  ::close(info);
  text[got] = '\0';
  return std::strstr(text, "LEASE") != nullptr;
}

}  // namespace

bool still_holding_file_size(file_handle file) {
#if defined(F_GETLEASE)
  if (::fcntl(fd_of(file), F_GETLEASE) == F_WRLCK) return true;
  // A lease being broken still holds: whoever waits for it (a truncate,
  // an open) waits on until it is let go, or until the kernel's
  // lease-break-time runs out and the kernel takes it away. F_GETLEASE
  // reports both states alike, as the type the lease is broken to; the
  // kernel's list of the file's leases tells them apart.
  return lease_listed(fd_of(file));
#else
  (void)file;
  return false;
#endif
}

namespace {

sigset_t interrupts_before;

}  // namespace

void hold_interrupts() {
  sigset_t held;
  ::sigemptyset(&held);
  constexpr int ENDING[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (const int sig : ENDING) ::sigaddset(&held, sig);
  (void)::sigprocmask(SIG_BLOCK, &held, &interrupts_before);
}

void release_interrupts() { (void)::sigprocmask(SIG_SETMASK, &interrupts_before, nullptr); }

void release_file_size(file_handle file) {
#if defined(F_SETLEASE)
  (void)::fcntl(fd_of(file), F_SETLEASE, F_UNLCK);
#else
  (void)file;
#endif
}

namespace {


// Whether this process's user is in group |gid|, as the kernel asks before
// it lets an owner set setgid.
bool in_group(gid_t gid) {
  if (::getegid() == gid) return true;
  // As many as Linux lets a process have (NGROUPS_MAX); only the ones
  // this process has are written.
  static gid_t groups[65536];
  const int n = ::getgroups(65536, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// Whether this process holds capability |cap| (CAP_FOWNER 3, CAP_FSETID
// 4, CAP_SETFCAP 31) in its effective set: root may have been given fewer
// (a container, setpriv --bounding-set), and another user more.
bool has_capability(unsigned cap) {
#if defined(__linux__)
  struct header {
    std::uint32_t version;
    int pid;
  } head{0x20080522, 0};  // _LINUX_CAPABILITY_VERSION_3
  struct data {
    std::uint32_t effective, permitted, inheritable;
  } sets[2] = {};
  if (::syscall(SYS_capget, &head, sets) != 0) return ::geteuid() == 0;
  return cap < 64 && (sets[cap / 32].effective & (1U << (cap % 32))) != 0;
#else
  (void)cap;
  return ::geteuid() == 0;
#endif
}

constexpr unsigned CAP_FOWNER_BIT = 3, CAP_FSETID_BIT = 4, CAP_SETFCAP_BIT = 31;

// An xattr absent, or one the file system keeps none of.
bool no_such_attribute(int error) { return error == ENODATA || error == ENOTSUP || error == ENOSYS; }

}  // namespace

keep_status metadata_to_keep(file_handle file, kept_metadata* out) {
  *out = kept_metadata{};
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) {
    note_failure(errno);
    return keep_status::error;
  }
  out->times[0] = st.st_atim;
  out->times[1] = st.st_mtim;
#if defined(__linux__)
  // IMA's record of the file (its digest, or a signature over it) would
  // name the old bytes, and an appraising kernel refuses to run the new.
  // Its first byte says which: 3 and 5 are signatures.
  unsigned char ima[1024];
  const ssize_t record = ::fgetxattr(fd_of(file), "security.ima", ima, sizeof ima);
  if (record > 0) return ima[0] == 3 || ima[0] == 5 ? keep_status::ima_signed : keep_status::ima_digest;
  if (record < 0 && errno == ERANGE) return keep_status::ima_signed;
  if (record < 0 && !no_such_attribute(errno)) {
    note_failure(errno);
    return keep_status::error;
  }
  // File capabilities go with any write, root's too; only a process with
  // CAP_SETFCAP may set them again.
  const ssize_t caps = ::fgetxattr(fd_of(file), "security.capability", out->capability,
                                   sizeof out->capability);
  if (caps >= 0) {
    if (!has_capability(CAP_SETFCAP_BIT)) return keep_status::capabilities_lost;
    out->capability_size = static_cast<std::size_t>(caps);
  } else if (!no_such_attribute(errno)) {
    note_failure(errno);
    return keep_status::error;
  }
#endif
  // The bits the kernel clears on a write by a process without CAP_FSETID:
  // setuid, and setgid where the group may execute (else it marks
  // mandatory locking, and stays).
  const std::uint32_t mode = st.st_mode & 07777;
  const bool setuid_lost = (mode & S_ISUID) != 0;
  const bool setgid_lost = (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
  if (!setuid_lost && !setgid_lost) return keep_status::keepable;
  // CAP_FSETID keeps them through the write; without it, the owner (or a
  // process with CAP_FOWNER) sets them again, setgid only as a member of
  // the file's group.
  if (!has_capability(CAP_FSETID_BIT)) {
    if (st.st_uid != ::geteuid() && !has_capability(CAP_FOWNER_BIT)) return keep_status::mode_lost;
    if (setgid_lost && !in_group(st.st_gid)) return keep_status::mode_lost;
  }
  out->mode = mode;
  return keep_status::keepable;
}

bool restore_mode(file_handle file, std::uint32_t mode) {
  struct stat st;
  if (::fstat(fd_of(file), &st) == 0 && (st.st_mode & 07777) == mode) return true;
  // The owner may set setgid only as a member of the file's group; the
  // kernel then drops the bit without an error, so the result is checked.
  if (::fchmod(fd_of(file), mode) != 0) {
    note_failure(errno);
    return false;
  }
  return ::fstat(fd_of(file), &st) == 0 && (st.st_mode & 07777) == mode;
}

bool restore_times(file_handle file, const kept_metadata& kept) { return ::futimens(fd_of(file), kept.times) == 0; }

bool restore_capabilities(file_handle file, const kept_metadata& kept) {
#if defined(__linux__)
  if (kept.capability_size == 0) return true;
  unsigned char before[sizeof kept.capability];
  const ssize_t there = ::fgetxattr(fd_of(file), "security.capability", before, sizeof before);
  if (there == static_cast<ssize_t>(kept.capability_size) &&
      std::memcmp(before, kept.capability, kept.capability_size) == 0)
    return true;  // no write took them
  if (::fsetxattr(fd_of(file), "security.capability", kept.capability, kept.capability_size, 0) != 0) {
    note_failure(errno);
    return false;
  }
  unsigned char now[sizeof kept.capability];
  const ssize_t got = ::fgetxattr(fd_of(file), "security.capability", now, sizeof now);
  return got == static_cast<ssize_t>(kept.capability_size) &&
         std::memcmp(now, kept.capability, kept.capability_size) == 0;
#else
  (void)file;
  return kept.capability_size == 0;
#endif
}

bool sync_file(file_handle file, bool metadata) {
  // A close is where FUSE (its flush) and NFS report a write that failed
  // on its way: closing a duplicate asks for that report while the file is
  // still open, and the writes can still be undone.
  // Without a descriptor to spare (a run at its limit), fdatasync alone
  // has to tell.
  const int probe = ::fcntl(fd_of(file), F_DUPFD_CLOEXEC, 3);
  if (probe < 0 && errno != EMFILE && errno != ENFILE) {
    note_failure(errno);
    return false;
  }
  if (probe >= 0 && ::close(probe) != 0 && errno != EINTR) {
    note_failure(errno);
    return false;
  }
  for (;;) {
#if defined(__APPLE__)
    // fsync leaves the bytes in the drive's cache there.
    if (::fcntl(fd_of(file), F_FULLFSYNC) == 0) return true;
#else
    if ((metadata ? ::fsync(fd_of(file)) : ::fdatasync(fd_of(file))) == 0) return true;
#endif
    if (errno == EINTR) continue;
    // A file that cannot be synced at all (EINVAL) has no later write-back
    // to fail either.
    if (errno == EINVAL) return true;
    note_failure(errno);
    return false;
  }
}

bool names_file(const char* name, file_handle file) {
  struct stat named, open_file;
  return ::stat(name, &named) == 0 && ::fstat(fd_of(file), &open_file) == 0 &&
         same_file(named, open_file);
}

lock_status try_lock_file(file_handle file) {
  // flock, not fcntl: its lock belongs to the open file, so nothing else in
  // the process can drop it, and it is advisory, so readers never wait.
  if (::flock(fd_of(file), LOCK_EX | LOCK_NB) == 0) return lock_status::locked;
  return errno == EWOULDBLOCK || errno == EINTR ? lock_status::busy : lock_status::unsupported;
}

void pause_ms(unsigned ms) {
  timespec left{static_cast<std::time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool close_file(file_handle file) {
  if (::close(fd_of(file)) == 0) return true;
  note_failure(errno);
  return false;
}

const char* failure_cause() { return first_cause; }

void restore_failure_cause(const char* cause) { first_cause = cause; }

const char* environment_value(const char* name) { return std::getenv(name); }

zone_status load_time_zone(const char** named) {
  ::tzset();
  const char* const tz = std::getenv("TZ");
  if (tz != nullptr && *tz == '\0') {
    *named = tz;
    return zone_status::loaded;  // UTC, as asked
  }
  // The file the C library reads: TZ's (after an optional ':'), absolute
  // or under TZDIR, else /etc/localtime.
  char path[4096];
  const char* file = "/etc/localtime";
  *named = file;
  if (tz != nullptr) {
    *named = tz;
    file = tz[0] == ':' ? tz + 1 : tz;
    if (file[0] != '/') {
      const char* dir = std::getenv("TZDIR");
      if (dir == nullptr || *dir == '\0') dir = "/usr/share/zoneinfo";
      const int n = std::snprintf(path, sizeof path, "%s/%s", dir, file);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return zone_status::unloadable;
      file = path;
    }
  }
  struct stat st;
  if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (tz == nullptr) return errno == ENOENT ? zone_status::utc_default : zone_status::unloadable;
    // No such file: a rule written out (EST5EDT) needs none.
    const char* const rule = tz[0] == ':' ? tz + 1 : tz;
    return is_posix_tz_rule(rule) || names_utc(rule) ? zone_status::loaded : zone_status::unloadable;
  }
  // A zone file the C library could read: it opens, and it is TZif.
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return zone_status::unloadable;
  char magic[4] = {};
  const ssize_t got = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return got == 4 && std::memcmp(magic, "TZif", 4) == 0 ? zone_status::loaded : zone_status::unloadable;
}

bool local_now(std::tm* out) {
  // Not time(), whose (time_t)-1 for a failure is also a second of 1969.
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const std::time_t seconds = now.tv_sec;
  ::tzset();  // localtime_r need not read TZ itself
  return ::localtime_r(&seconds, out) != nullptr;
}

}  // namespace stamptag
