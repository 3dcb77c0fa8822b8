/* Preloaded into the tool by the end-to-end tests, to give it a clock, a
 * close(), and reads and writes that the tests choose, and to play another
 * process at the exact moment a test names.
 * STAMPTAG_TEST_CLOCK=time makes reading the clock fail, =local makes the
 * local-time conversion fail, and =at:SECONDS sets the clock to that
 * instant. On 32-bit glibc the tool is built with a 64-bit time_t and binds
 * __clock_gettime64 and __localtime64_r: those are replaced too.
 * STAMPTAG_TEST_CLOSE=eio makes the close of a regular file (the target:
 * the tool opens no other) report EIO after really closing it, as a
 * network file system reports a deferred write that failed.
 * STAMPTAG_TEST_CUT_BEFORE_WRITE=SIZE has another process truncate the
 * target to SIZE bytes just before the tool's write, after its last look
 * at the file; the close waits for that process.
 * STAMPTAG_TEST_AT_LEASE acts when the tool takes its write lease: cut:SIZE
 * truncates the target to SIZE bytes, =fill rewrites every byte of it
 * with '.' (=fill-backing:PATH rewrites the file at PATH instead: a FUSE
 * mount's backing file, written past the mount), and =relink renames a copy of it over its name, as a relink
 * does, all just before the lease is taken (after the scan); =break
 * has another process open the file just after (=break-write: open it for
 * writing), and returns once the kernel is breaking the lease for it; =lose lets the lease go just after,
 * as the kernel does once its lease-break-time has run out, and keeps the
 * file open so that the lease cannot be taken again; =lose-fill lets it go
 * and rewrites the file's bytes, as another writer then may; =busy
 * refuses the first lease with EAGAIN, as the kernel does while a
 * truncate() under way has the file open for writing. Each acts on the
 * first lease only.
 * STAMPTAG_TEST_SIGNAL_AT_WRITE=SIG sends the tool signal SIG (TERM, INT,
 * HUP, QUIT) at its first write, as a build system's time-out or a Ctrl-C may.
 * STAMPTAG_TEST_SWAP_AT_OPEN=PATH renames a symlink to PATH over the name
 * the tool opens for writing, just before it opens it (after the scan);
 * STAMPTAG_TEST_SWAP_AT_SCAN_OPEN=PATH does it at the open for the scan.
 * STAMPTAG_TEST_AT_SCAN_CLOSE=COMMAND runs COMMAND (sh -c, without this
 * library) right after the tool closes the descriptor it scanned through,
 * once it has the file open for writing: between the turn it took for
 * the scan and the one it takes again for the write.
 * STAMPTAG_TEST_APPEND_AFTER_MAP=N:TEXT appends TEXT to the target right
 * after its Nth mapping.
 * STAMPTAG_TEST_SIGNAL_AFTER_CREATE=SIG signals a process (the stamping
 * helper) right after it creates a file named *.stamping.
 * STAMPTAG_TEST_SIGNAL_PARENT_AT_WRITE=SIG:N sends the tool's parent SIG
 * (INT, HUP, TERM) at the tool's Nth write, and goes on once SIG is
 * pending in the tool (passed on to it).
 * STAMPTAG_TEST_LOSE_AT_WRITE=N takes the lease away just before the
 * tool's Nth write to a regular file, and keeps the file open elsewhere,
 * as the kernel and a waiting writer do once a stopped run's
 * lease-break-time is over.
 * STAMPTAG_TEST_READ=eio fails every read() of a regular file with EIO,
 * as a failing disk does.
 * STAMPTAG_TEST_SYNC=eio fails every fsync() and fdatasync() of a regular
 * file with EIO, after really syncing it, as a write-back that failed is
 * reported.
 * STAMPTAG_TEST_WRITE=enospc:N fails the Nth pwrite() of a regular file
 * (from 1) and every one after it with ENOSPC, writing nothing, as a full
 * copy-on-write file system refuses every overwrite once its space is
 * gone.
 * STAMPTAG_TEST_REFUSE_MAP=N fails the Nth mapping of the target with
 * ENODEV.
 * STAMPTAG_TEST_CUT_AFTER_MAP=N:SIZE truncates the target to SIZE bytes
 * right after the scan maps its Nth window (from 1), before any byte of it
 * is read; STAMPTAG_TEST_WRITE_AFTER_MAP=N:AT:TEXT writes TEXT at AT then
 * (after such a cut).
 * STAMPTAG_TEST_REWRITE_AT_READ=N:PATH cuts the target to nothing just
 * before its Nth pread() and writes PATH's bytes into it just after, as cp
 * rewriting it in place does around a read.
 * STAMPTAG_TEST_FLOCK=enolck makes flock() fail with ENOLCK, as on a file
 * system without such locks; =wait makes it wait for the lock instead of
 * failing at once. STAMPTAG_TEST_FLOCK_LOG=PATH appends a line per call.
 * STAMPTAG_TEST_READ_LOG=PATH appends, for each read of a regular file,
 * where in its page the read's destination lies (address mod 4096).
 * STAMPTAG_TEST_FAULTS=mapped makes getrusage() count no minor faults,
 * as a page cache of large folios shows the scan's first window; =read
 * makes it count a million more at each call, as one of 4 KiB pages does:
 * the scan then maps, or reads, the rest of the file; =before counts a
 * million at every call, none of them new, as a process that took them all
 * before the scan began (a large program's loading) and none in its first
 * window would; =script:A,B,... makes the Nth mapped window take A, B, ...
 * faults (the last number for every window after it).
 * STAMPTAG_TEST_WAY_LOG=PATH logs each mapping and pread() of a regular
 * file, "map AT" or "read AT". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int broken(const char *which) {
  const char *v = getenv("STAMPTAG_TEST_CLOCK");
  return v != NULL && strcmp(v, which) == 0;
}

/* What the fake makes of a reading of the real-time clock: FAIL (errno
 * set), AT (*seconds set), or REAL (the real clock's reading stands). */
enum reading { FAIL, AT, REAL };

static enum reading fake_reading(clockid_t id, int64_t *seconds) {
  if (id != CLOCK_REALTIME) return REAL;
  if (broken("time")) {
    errno = EINVAL;
    return FAIL;
  }
  const char *v = getenv("STAMPTAG_TEST_CLOCK");
  if (v == NULL || strncmp(v, "at:", 3) != 0) return REAL;
  *seconds = strtoll(v + 3, NULL, 10);
  return AT;
}

int clock_gettime(clockid_t id, struct timespec *out) {
  int64_t seconds = 0;
  switch (fake_reading(id, &seconds)) {
    case FAIL: return -1;
    case AT:
      out->tv_sec = (time_t)seconds;
      out->tv_nsec = 0;
      return 0;
    case REAL: break;
  }
  int (*real)(clockid_t, struct timespec *) =
      (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
  return real ? real(id, out) : -1;
}

struct tm *localtime_r(const time_t *t, struct tm *out) {
  if (broken("local")) return NULL;
  struct tm *(*real)(const time_t *, struct tm *) =
      (struct tm * (*)(const time_t *, struct tm *)) dlsym(RTLD_NEXT, "localtime_r");
  return real ? real(t, out) : NULL;
}

#if defined(__GLIBC__) && __SIZEOF_POINTER__ == 4
/* glibc's struct __timespec64: 64-bit seconds, then nanoseconds padded to
 * 64 bits. */
struct timespec64 {
  int64_t tv_sec;
  int64_t tv_nsec;
};

int __clock_gettime64(clockid_t id, struct timespec64 *out) {
  int64_t seconds = 0;
  switch (fake_reading(id, &seconds)) {
    case FAIL: return -1;
    case AT:
      out->tv_sec = seconds;
      out->tv_nsec = 0;
      return 0;
    case REAL: break;
  }
  int (*real)(clockid_t, struct timespec64 *) =
      (int (*)(clockid_t, struct timespec64 *))dlsym(RTLD_NEXT, "__clock_gettime64");
  return real ? real(id, out) : -1;
}

struct tm *__localtime64_r(const int64_t *t, struct tm *out) {
  if (broken("local")) return NULL;
  struct tm *(*real)(const int64_t *, struct tm *) =
      (struct tm * (*)(const int64_t *, struct tm *)) dlsym(RTLD_NEXT, "__localtime64_r");
  return real ? real(t, out) : NULL;
}
#endif

ssize_t read(int fd, void *buf, size_t size) {
  ssize_t (*real)(int, void *, size_t) = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  const char *log = getenv("STAMPTAG_TEST_READ_LOG");
  struct stat st;
  if (log != NULL && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out >= 0) {
      char line[32];
      const int n = snprintf(line, sizeof line, "%lu\n", (unsigned long)((uintptr_t)buf % 4096));
      if (write(out, line, (size_t)n) != n) abort();
      ((int (*)(int))dlsym(RTLD_NEXT, "close"))(out);
    }
  }
  const char *fault = getenv("STAMPTAG_TEST_READ");
  if (fault != NULL && strcmp(fault, "eio") == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return real ? real(fd, buf, size) : -1;
}

/* The signal a setting names, up to a ':' or its end: INT, HUP, QUIT, and
 * TERM for anything else. */
static int signal_named(const char *name) {
  const size_t n = strcspn(name, ":");
  if (n == 3 && strncmp(name, "INT", 3) == 0) return SIGINT;
  if (n == 3 && strncmp(name, "HUP", 3) == 0) return SIGHUP;
  if (n == 4 && strncmp(name, "QUIT", 4) == 0) return SIGQUIT;
  return SIGTERM;
}

static pid_t other = -1;  /* the process that plays another writer */
static int lease_granted = 0;  /* the tool holds a write lease it was granted */
static int other_fd = -1;  /* the target's descriptor, whose close waits for it */

static int real_fcntl(int fd, int cmd, long arg) {
  int (*real)(int, int, ...) = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "__fcntl_time64");
  if (real == NULL) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
  if (real == NULL) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
  return real ? real(fd, cmd, arg) : -1;
}

/* The name of the file behind |fd|, in |out| (PATH_MAX bytes). */
static int name_of(int fd, char *out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, PATH_MAX - 1);
  if (n <= 0) return 0;
  out[n] = '\0';
  return 1;
}

/* Returns once another process is waiting for the write lease on |fd|:
 * the kernel then reports the lease as being broken. A state, not a
 * pause: nothing here depends on how fast the other process is. */
static void wait_for_lease_break(int fd) {
  while (real_fcntl(fd, F_GETLEASE, 0) == F_WRLCK) sched_yield();
}

/* Starts a process that runs |action| on the file behind |fd| while the
 * tool holds its lease, and returns once that process waits for it; with
 * no lease held, once that process is done, as nothing makes it wait. */
static void other_process_waits(int fd, int (*action)(const char *, off_t), off_t arg) {
  char target[PATH_MAX];
  if (other >= 0 || !name_of(fd, target)) return;
  other = fork();
  if (other == 0) _exit(action(target, arg) == 0 ? 0 : 1);
  other_fd = fd;
  /* Held, the lease may already be breaking (the other process ran first),
   * and F_GETLEASE then says F_UNLCK as it does for no lease at all: what
   * the tool was granted tells them apart. */
  if (lease_granted) {
    wait_for_lease_break(fd);
  } else {
    int status = 0;
    waitpid(other, &status, 0);
    other = 0;  /* done: none to start again, none for the close to wait for */
  }
}

static int cut_to(const char *path, off_t size) { return truncate(path, size); }

static int open_and_close(const char *path, off_t for_writing) {
  const int fd = open(path, for_writing ? O_WRONLY : O_RDONLY);
  if (fd < 0) return -1;
  return ((int (*)(int))dlsym(RTLD_NEXT, "close"))(fd);
}

/* Another file renamed over the name of the one behind |fd|: a relink. */
static void relink(int fd) {
  char target[PATH_MAX], copy[PATH_MAX + 8], buf[65536];
  if (!name_of(fd, target)) return;
  snprintf(copy, sizeof copy, "%s.relink", target);
  const int in = open(target, O_RDONLY), out = open(copy, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) abort();
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, (size_t)n) != n) abort();
  int (*real_close)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  real_close(in);
  real_close(out);
  if (rename(copy, target) != 0) abort();
}

/* Every byte of the file at |target| rewritten in place with '.'. */
static void fill_path(const char *target) {
  struct stat st;
  if (stat(target, &st) != 0) return;
  const int out = open(target, O_WRONLY);
  if (out < 0) abort();
  for (off_t at = 0; at < st.st_size; ++at)
    if (pwrite(out, ".", 1, at) != 1) abort();
  ((int (*)(int))dlsym(RTLD_NEXT, "close"))(out);
}

/* Every byte of the file behind |fd| rewritten in place with '.'. */
static void fill(int fd) {
  char target[PATH_MAX];
  if (name_of(fd, target)) fill_path(target);
}

static int fake_fcntl(int fd, int cmd, long arg) {
  const char *v = getenv("STAMPTAG_TEST_AT_LEASE");
  static int acted = 0;
  const int taking = v != NULL && cmd == F_SETLEASE && arg == F_WRLCK && !acted;
  if (taking) acted = 1;
  if (taking && strncmp(v, "cut:", 4) == 0) {
    char target[PATH_MAX];
    if (name_of(fd, target) && truncate(target, (off_t)strtoll(v + 4, NULL, 10)) != 0) abort();
  }
  if (taking && strcmp(v, "fill") == 0) fill(fd);
  if (taking && strncmp(v, "fill-backing:", 13) == 0) fill_path(v + 13);
  if (taking && strcmp(v, "relink") == 0) relink(fd);
  if (taking && strcmp(v, "busy") == 0) {
    errno = EAGAIN;
    return -1;
  }
  const int r = real_fcntl(fd, cmd, arg);
  if (cmd == F_SETLEASE && r == 0) lease_granted = arg == F_WRLCK;
  if (taking && r == 0 && strcmp(v, "break") == 0) other_process_waits(fd, open_and_close, 0);
  if (taking && r == 0 && strcmp(v, "break-write") == 0) other_process_waits(fd, open_and_close, 1);
  if (taking && r == 0 && strncmp(v, "lose", 4) == 0) {
    real_fcntl(fd, F_SETLEASE, F_UNLCK);
    lease_granted = 0;
    char target[PATH_MAX];
    if (strcmp(v, "lose") == 0 && name_of(fd, target) && open(target, O_RDONLY) < 0) abort();
    if (strcmp(v, "lose-fill") == 0) fill(fd);
  }
  return r;
}

/* The tool binds fcntl64 (glibc, 64-bit off_t), __fcntl_time64 (32-bit
 * glibc, 64-bit time_t) or fcntl. */
#define FAKE_FCNTL(name)                 \
  int name(int fd, int cmd, ...) {       \
    va_list ap;                          \
    va_start(ap, cmd);                   \
    const long arg = va_arg(ap, long);   \
    va_end(ap);                          \
    return fake_fcntl(fd, cmd, arg);     \
  }
FAKE_FCNTL(fcntl64)
FAKE_FCNTL(__fcntl_time64)
FAKE_FCNTL(fcntl)

int flock(int fd, int op) {
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  const char *log = getenv("STAMPTAG_TEST_FLOCK_LOG");
  if (log != NULL) {
    FILE *f = fopen(log, "a");
    if (f == NULL) abort();
    fputs("flock\n", f);
    fclose(f);
  }
  const char *v = getenv("STAMPTAG_TEST_FLOCK");
  if (v != NULL && strcmp(v, "enolck") == 0) {
    errno = ENOLCK;
    return -1;
  }
  if (v != NULL && strcmp(v, "wait") == 0) op &= ~LOCK_NB;
  return real ? real(fd, op) : -1;
}

/* The name the tool asked faccessat() about: the target, before its open
 * for the scan. */
static char asked_about[PATH_MAX];

int faccessat(int dir, const char *path, int mode, int flags) {
  int (*real)(int, const char *, int, int) = (int (*)(int, const char *, int, int))dlsym(RTLD_NEXT, "faccessat");
  if (strlen(path) < sizeof asked_about) strcpy(asked_about, path);
  return real ? real(dir, path, mode, flags) : -1;
}

/* STAMPTAG_TEST_SWAP_AT_OPEN=PATH: just before the tool's first open for
 * reading and writing, a symlink to PATH is renamed over the name it
 * opens, between its look at the name's type and the open itself;
 * STAMPTAG_TEST_SWAP_AT_SCAN_OPEN=PATH: the same at the first open of the
 * name it asked faccessat() about. */
static void swap_at_open(const char *path, int flags) {
  static int swapped = 0;
  const char *v = getenv("STAMPTAG_TEST_SWAP_AT_OPEN");
  const char *at_scan = getenv("STAMPTAG_TEST_SWAP_AT_SCAN_OPEN");
  if (at_scan != NULL && asked_about[0] != '\0' && strcmp(path, asked_about) == 0) v = at_scan;
  else if (at_scan != NULL || (flags & O_ACCMODE) != O_RDWR) return;
  if (v == NULL || swapped) return;
  swapped = 1;
  char link[PATH_MAX + 8];
  snprintf(link, sizeof link, "%s.swap", path);
  if (symlink(v, link) != 0 || rename(link, path) != 0) abort();
}

static void signal_after_create(const char *path, int flags);

/* |mode|: an open's third argument, there only with O_CREAT. */
#define MODE_ARGUMENT(flags)           \
  mode_t mode = 0;                     \
  if (((flags) & O_CREAT) != 0) {      \
    va_list ap;                        \
    va_start(ap, flags);               \
    mode = (mode_t)va_arg(ap, int);    \
    va_end(ap);                        \
  }

/* The tool binds open64, or with _FORTIFY_SOURCE __open64_2 (glibc, 64-bit
 * off_t); open and __open_2 where those are the same. */
#define FAKE_OPEN(name)                                                      \
  int name(const char *path, int flags, ...) {                             \
    MODE_ARGUMENT(flags);                                                    \
    swap_at_open(path, flags);                                               \
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    const int fd = real ? real(path, flags, mode) : -1;                      \
    if (fd >= 0) signal_after_create(path, flags);                           \
    return fd;                                                               \
  }
FAKE_OPEN(open64)
FAKE_OPEN(open)
#define FAKE_OPEN_2(name)                                                       \
  int name(const char *path, int flags) {                                       \
    swap_at_open(path, flags);                                                  \
    int (*real)(const char *, int) = (int (*)(const char *, int))dlsym(RTLD_NEXT, #name); \
    return real ? real(path, flags) : -1;                                       \
  }
FAKE_OPEN_2(__open64_2)
FAKE_OPEN_2(__open_2)

/* STAMPTAG_TEST_SIGNAL_AFTER_CREATE=SIG, preloaded into the stamping
 * helper: SIG (INT, TERM, HUP, QUIT) arrives right after a file whose name
 * ends in ".stamping" is created, before the caller can record its name. */
static void signal_after_create(const char *path, int flags) {
  const char *v = getenv("STAMPTAG_TEST_SIGNAL_AFTER_CREATE");
  const size_t n = strlen(path);
  if (v == NULL || (flags & O_CREAT) == 0 || n < 9 || strcmp(path + n - 9, ".stamping") != 0) return;
  raise(signal_named(v));
}

#define FAKE_OPENAT(name)                                                                    \
  int name(int dir, const char *path, int flags, ...) {                                     \
    MODE_ARGUMENT(flags);                                                                    \
    int (*real)(int, const char *, int, ...) = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    const int fd = real ? real(dir, path, flags, mode) : -1;                                 \
    if (fd >= 0) signal_after_create(path, flags);                                           \
    return fd;                                                                               \
  }
FAKE_OPENAT(openat)
FAKE_OPENAT(openat64)

/* STAMPTAG_TEST_REFUSE_MAP=N: the Nth mapping of a regular file (from 1)
 * fails with ENODEV, as on a file system that cannot map files. */
static int refuse_map(int fd) {
  static int maps = 0;
  const char *v = getenv("STAMPTAG_TEST_REFUSE_MAP");
  struct stat st;
  if (v == NULL || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ++maps != atoi(v)) return 0;
  errno = ENODEV;
  return 1;
}

/* What a setting NAME=N:REST asks of the target's mapping just made: REST
 * at the Nth mapping of a regular file (counted in |*maps|), else NULL;
 * the file's state in |*st|. */
static const char *at_nth_map(const char *name, int *maps, int fd, void *mapped, struct stat *st) {
  const char *v = getenv(name);
  if (v == NULL || mapped == MAP_FAILED || fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) return NULL;
  char *colon = NULL;
  const long nth = strtol(v, &colon, 10);
  return ++*maps == nth && colon != NULL && *colon == ':' ? colon + 1 : NULL;
}

/* A descriptor for writing the file open as |fd|, which the tool may have
 * opened read-only for its scan, as another writer would have. */
static int writer_of(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int w = open(link, O_WRONLY | O_CLOEXEC);
  if (w < 0) abort();
  return w;
}

/* STAMPTAG_TEST_APPEND_AFTER_MAP=N:TEXT: right after the Nth mapping of the
 * target, TEXT is appended to it, as a writer that extends the file while
 * the scan runs. */
static void *append_after_map(int fd, void *mapped) {
  static int maps = 0;
  struct stat st;
  const char *text = at_nth_map("STAMPTAG_TEST_APPEND_AFTER_MAP", &maps, fd, mapped, &st);
  if (text == NULL) return mapped;
  const int w = writer_of(fd);
  if (pwrite(w, text, strlen(text), st.st_size) != (ssize_t)strlen(text)) abort();
  close(w);
  return mapped;
}

static void *cut_after_map(int fd, void *mapped) {
  static int maps = 0;
  struct stat st;
  const char *size = at_nth_map("STAMPTAG_TEST_CUT_AFTER_MAP", &maps, fd, mapped, &st);
  if (size == NULL) return mapped;
  const int w = writer_of(fd);
  if (ftruncate(w, (off_t)strtoll(size, NULL, 10)) != 0) abort();
  close(w);
  return mapped;
}

/* STAMPTAG_TEST_WRITE_AFTER_MAP=N:AT:TEXT: right after the Nth mapping of
 * the target (and after the cut STAMPTAG_TEST_CUT_AFTER_MAP makes there),
 * TEXT is written at offset AT, as a writer that had the file open before
 * the run may write it. */
static void *write_after_map(int fd, void *mapped) {
  static int maps = 0;
  struct stat st;
  const char *v = at_nth_map("STAMPTAG_TEST_WRITE_AFTER_MAP", &maps, fd, mapped, &st);
  if (v == NULL) return mapped;
  char *colon = NULL;
  const off_t at = (off_t)strtoll(v, &colon, 10);
  if (colon == NULL || *colon != ':') abort();
  const char *text = colon + 1;
  const int w = writer_of(fd);
  if (pwrite(w, text, strlen(text), at) != (ssize_t)strlen(text)) abort();
  close(w);
  return mapped;
}

/* STAMPTAG_TEST_WAY_LOG=PATH appends a line for each mapping ("map AT")
 * and each pread() ("read AT") of a regular file: the scan's way through
 * it, window by window. */
static void log_way(const char *what, int fd, long long at) {
  const char *log = getenv("STAMPTAG_TEST_WAY_LOG");
  struct stat st;
  if (log == NULL || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) abort();
  char line[64];
  const int n = snprintf(line, sizeof line, "%s %lld\n", what, at);
  if (write(out, line, (size_t)n) != n) abort();
  ((int (*)(int))dlsym(RTLD_NEXT, "close"))(out);
}

/* The tool binds mmap64 (glibc, 64-bit off_t) or mmap. */
void *mmap64(void *addr, size_t size, int prot, int flags, int fd, off64_t at) {
  void *(*real)(void *, size_t, int, int, int, off64_t) =
      (void *(*)(void *, size_t, int, int, int, off64_t))dlsym(RTLD_NEXT, "mmap64");
  if (fd >= 0) log_way("map", fd, (long long)at);
  if (refuse_map(fd)) return MAP_FAILED;
  return append_after_map(fd, write_after_map(fd, cut_after_map(fd, real ? real(addr, size, prot, flags, fd, at) : MAP_FAILED)));
}

void *mmap(void *addr, size_t size, int prot, int flags, int fd, off_t at) {
  void *(*real)(void *, size_t, int, int, int, off_t) =
      (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  if (fd >= 0) log_way("map", fd, (long long)at);
  if (refuse_map(fd)) return MAP_FAILED;
  return append_after_map(fd, write_after_map(fd, cut_after_map(fd, real ? real(addr, size, prot, flags, fd, at) : MAP_FAILED)));
}

/* STAMPTAG_TEST_REWRITE_AT_READ=N:PATH: the Nth pread() of a regular file
 * (from 1) meets the target as cp rewriting it in place leaves it: cut to
 * nothing just before the read, and holding PATH's bytes just after. The
 * tool binds pread64, as it is built with a 64-bit off_t everywhere. */
ssize_t pread64(int fd, void *buf, size_t size, off64_t at) {
  ssize_t (*real)(int, void *, size_t, off64_t) =
      (ssize_t(*)(int, void *, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
  if (real == NULL) return -1;
  log_way("read", fd, (long long)at);
  const char *v = getenv("STAMPTAG_TEST_REWRITE_AT_READ");
  static int reads = 0;
  struct stat st;
  if (v == NULL || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ++reads != atoi(v)) return real(fd, buf, size, at);
  const char *path = strchr(v, ':');
  if (path == NULL) abort();
  const int w = writer_of(fd);
  if (ftruncate(w, 0) != 0) abort();
  const ssize_t got = real(fd, buf, size, at);
  const int in = open(path + 1, O_RDONLY | O_CLOEXEC);
  if (in < 0) abort();
  char block[65536];
  for (;;) {
    const ssize_t n = read(in, block, sizeof block);
    if (n < 0) abort();
    if (n == 0) break;
    if (write(w, block, (size_t)n) != n) abort();
  }
  ((int (*)(int))dlsym(RTLD_NEXT, "close"))(in);
  close(w);
  return got;
}

/* What the tool binds for pwrite(), as it is built with a 64-bit off_t
 * everywhere. */
ssize_t pwrite64(int fd, const void *data, size_t size, off64_t at) {
  ssize_t (*real)(int, const void *, size_t, off64_t) =
      (ssize_t(*)(int, const void *, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
  const char *sig = getenv("STAMPTAG_TEST_SIGNAL_AT_WRITE");
  static int signalled = 0;
  if (sig != NULL && !signalled) {
    signalled = 1;
    raise(signal_named(sig));
  }
  const char *parent_sig = getenv("STAMPTAG_TEST_SIGNAL_PARENT_AT_WRITE");
  static int parent_writes = 0;
  struct stat pst;
  if (parent_sig != NULL && fstat(fd, &pst) == 0 && S_ISREG(pst.st_mode) &&
      ++parent_writes == atoi(strchr(parent_sig, ':') != NULL ? strchr(parent_sig, ':') + 1 : "1")) {
    /* The caller (the stamping helper) gets SIG while the tool is between
     * its writes, with such signals held off; the write goes on once the
     * caller has passed SIG on, which then waits here as pending. A caller
     * that kills the tool instead ends it here. */
    const int sig = signal_named(parent_sig);
    kill(getppid(), sig);
    for (long spins = 0; spins < 100000000L; ++spins) {
      sigset_t pending;
      if (sigpending(&pending) == 0 && sigismember(&pending, sig)) break;
      sched_yield();
    }
  }
  const char *lose = getenv("STAMPTAG_TEST_LOSE_AT_WRITE");
  static int writes = 0;
  struct stat st;
  if (lose != NULL && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ++writes == atoi(lose)) {
    /* As the kernel does once a stopped run's lease-break-time is over: the
     * lease goes, and the process that waited has the file open. */
    char target[PATH_MAX];
    real_fcntl(fd, F_SETLEASE, F_UNLCK);
    lease_granted = 0;
    if (!name_of(fd, target) || open(target, O_RDONLY) < 0) abort();
  }
  const char *cut = getenv("STAMPTAG_TEST_CUT_BEFORE_WRITE");
  if (cut != NULL) other_process_waits(fd, cut_to, (off_t)strtoll(cut, NULL, 10));
  const char *full = getenv("STAMPTAG_TEST_WRITE");
  static int full_writes = 0;
  if (full != NULL && strncmp(full, "enospc:", 7) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      ++full_writes >= atoi(full + 7)) {
    errno = ENOSPC;
    return -1;
  }
  return real ? real(fd, data, size, at) : -1;
}

/* STAMPTAG_TEST_SYNC=eio: the sync happens, and reports EIO. */
static int sync_result(int fd, int r) {
  const char *v = getenv("STAMPTAG_TEST_SYNC");
  struct stat st;
  if (r == 0 && v != NULL && strcmp(v, "eio") == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return r;
}

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return sync_result(fd, real ? real(fd) : -1);
}

int fdatasync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return sync_result(fd, real ? real(fd) : -1);
}

int close(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  const char *v = getenv("STAMPTAG_TEST_CLOSE");
  struct stat st;
  const int fail = v != NULL && strcmp(v, "eio") == 0 && fd > 2 && fstat(fd, &st) == 0 &&
                   S_ISREG(st.st_mode);
  const char *command = getenv("STAMPTAG_TEST_AT_SCAN_CLOSE");
  static int ran = 0;
  int scanned = 0;
  if (command != NULL && !ran && fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int mode = fcntl(fd, F_GETFL);
    scanned = mode >= 0 && (mode & O_ACCMODE) == O_RDONLY;
  }
  const int r = real ? real(fd) : -1;
  if (scanned) {
    ran = 1;
    const pid_t pid = fork();
    if (pid == 0) {
      unsetenv("LD_PRELOAD");
      execl("/bin/sh", "sh", "-c", command, (char *)NULL);
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) abort();
  }
  /* Only the target's close: the other process waits for the lease, which
   * the tool may still hold while it closes other files. */
  if (other > 0 && fd == other_fd) {
    int status = 0;
    waitpid(other, &status, 0);
    other = -1;
    other_fd = -1;
  }
  if (fail && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}

/* The minor faults getrusage() reports, as STAMPTAG_TEST_FAULTS says. */
static void fake_faults(long *minor) {
  const char *v = getenv("STAMPTAG_TEST_FAULTS");
  static long calls = 0;
  if (v != NULL && strcmp(v, "mapped") == 0) *minor = 0;
  if (v != NULL && strcmp(v, "read") == 0) *minor += ++calls * 1000000L;
  if (v != NULL && strcmp(v, "before") == 0) *minor = 1000000L;
  /* script:A,B,...: the scan counts before and after each mapped window,
   * so that the Nth window took the Nth number of faults (the last one
   * for every window after). */
  if (v != NULL && strncmp(v, "script:", 7) == 0) {
    const long windows = ++calls / 2;
    long total = 0, last = 0;
    const char *at = v + 7;
    for (long w = 0; w < windows; ++w) {
      if (*at != '\0') {
        char *end = NULL;
        last = strtol(at, &end, 10);
        at = *end == ',' ? end + 1 : end;
      }
      total += last;
    }
    *minor = total;
  }
}

int getrusage(int who, struct rusage *usage) {
  int (*real)(int, struct rusage *) = (int (*)(int, struct rusage *))dlsym(RTLD_NEXT, "getrusage");
  const int r = real ? real(who, usage) : -1;
  if (r == 0) fake_faults(&usage->ru_minflt);
  return r;
}

#if defined(__GLIBC__) && __SIZEOF_POINTER__ == 4
/* glibc's struct __rusage64, which a tool built with a 64-bit time_t
 * binds __getrusage64 for: two 64-bit timevals, then the counters. */
struct rusage64 {
  int64_t utime[2], stime[2];
  long counters[14];  /* maxrss, ixrss, idrss, isrss, minflt, ... */
};

int __getrusage64(int who, struct rusage64 *usage) {
  int (*real)(int, struct rusage64 *) = (int (*)(int, struct rusage64 *))dlsym(RTLD_NEXT, "__getrusage64");
  const int r = real ? real(who, usage) : -1;
  if (r == 0) fake_faults(&usage->counters[4]);
  return r;
}
#endif
