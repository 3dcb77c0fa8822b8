// POSIX implementation of platform.hpp: Linux on x86-64 and ARM64.
#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stamptag {

namespace {

int fd_of(file_handle file) { return static_cast<int>(file.value); }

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
// hold_file_size): its holder lets go within microseconds.
constexpr unsigned LEASE_WAIT_MS = 2000;

bool open_for_update(const char* name, file_handle* out) {
  // O_NONBLOCK keeps a FIFO or a device from stalling the open; neither is
  // accepted below anyway. It also makes a file under another process's
  // write lease refuse the open (EWOULDBLOCK) rather than wait for it:
  // that wait is done here, in short pauses, and bounded.
  int fd = -1;
  for (unsigned waited = 0;; ++waited) {
    fd = ::open(name, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno != EWOULDBLOCK || waited >= LEASE_WAIT_MS) break;
    pause_ms(1);
  }
  if (fd < 0) return false;
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  // Advice only: the scan is correct whether or not the kernel takes it.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  out->value = fd;
  return true;
}

read_status read_next(file_handle file, unsigned char* buffer, std::size_t size,
                      std::size_t* got) {
  for (;;) {
    const ssize_t n = ::read(fd_of(file), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_status::error;
    *got = static_cast<std::size_t>(n);
    return n == 0 ? read_status::end : read_status::data;
  }
}

bool file_size(file_handle file, std::int64_t* size) {
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

bool write_at(file_handle file, std::int64_t offset, const unsigned char* data,
              std::size_t size, std::size_t* written) {
  *written = 0;
  while (*written < size) {
    const off_t at = offset + static_cast<std::int64_t>(*written);
    const ssize_t put = ::pwrite(fd_of(file), data + *written, size - *written, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;  // an error, or no progress: give up
    *written += static_cast<std::size_t>(put);
  }
  return true;
}

bool hold_file_size(file_handle file) {
#if defined(F_SETLEASE)
  // A write lease: another process's truncate() or open() waits until it
  // is let go (the kernel's lease-break-time at most), where without it a
  // file cut short between the size check and the write would be extended
  // by the write. Refused when others have the file open, or to a user who
  // owns it not and lacks CAP_LEASE. The kernel tells the holder of a
  // process that waits with SIGIO, whose default would end the run before
  // its write: ignored, as the lease is let go right after the write.
  std::signal(SIGIO, SIG_IGN);
  return ::fcntl(fd_of(file), F_SETLEASE, F_WRLCK) == 0;
#else
  (void)file;
  return false;
#endif
}

void release_file_size(file_handle file) {
#if defined(F_SETLEASE)
  (void)::fcntl(fd_of(file), F_SETLEASE, F_UNLCK);
#else
  (void)file;
#endif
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

bool close_file(file_handle file) { return ::close(fd_of(file)) == 0; }

const char* environment_value(const char* name) { return std::getenv(name); }

bool local_now(std::tm* out) {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return false;
  ::tzset();  // localtime_r need not read TZ itself
  return ::localtime_r(&now, out) != nullptr;
}

}  // namespace stamptag
