/* Preloaded into the tool by the end-to-end tests, to give it a clock, a
 * close(), and reads and writes that the tests choose.
 * STAMPTAG_TEST_CLOCK=time makes time() fail, =local makes the local-time
 * conversion fail, and =at:SECONDS sets the clock to that instant. On
 * 32-bit glibc the tool is built with a 64-bit time_t and binds __time64
 * and __localtime64_r: those are replaced too.
 * STAMPTAG_TEST_CLOSE=eio makes the close of a regular file (the target:
 * the tool opens no other) report EIO after really closing it, as a
 * network file system reports a deferred write that failed.
 * STAMPTAG_TEST_CUT_BEFORE_WRITE=SIZE has another process truncate the
 * target to SIZE bytes just before the tool's write, after its last look
 * at the file's size; the close waits for that process.
 * STAMPTAG_TEST_READ_LOG=PATH appends, for each read of a regular file,
 * where in its page the read's destination lies (address mod 4096). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int broken(const char *which) {
  const char *v = getenv("STAMPTAG_TEST_CLOCK");
  return v != NULL && strcmp(v, which) == 0;
}

/* The clock, in seconds; set to a chosen instant with at:SECONDS. */
static int64_t now_seconds(void) {
  const char *v = getenv("STAMPTAG_TEST_CLOCK");
  if (v != NULL && strncmp(v, "at:", 3) == 0) return strtoll(v + 3, NULL, 10);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (int64_t)now.tv_sec;
}

time_t time(time_t *out) {
  const time_t t = broken("time") ? (time_t)-1 : (time_t)now_seconds();
  if (out) *out = t;
  return t;
}

struct tm *localtime_r(const time_t *t, struct tm *out) {
  if (broken("local")) return NULL;
  struct tm *(*real)(const time_t *, struct tm *) =
      (struct tm * (*)(const time_t *, struct tm *)) dlsym(RTLD_NEXT, "localtime_r");
  return real ? real(t, out) : NULL;
}

#if defined(__GLIBC__) && __SIZEOF_POINTER__ == 4
int64_t __time64(int64_t *out) {
  const int64_t t = broken("time") ? -1 : now_seconds();
  if (out) *out = t;
  return t;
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
  return real ? real(fd, buf, size) : -1;
}

static pid_t cutter = -1;

/* Starts the process that cuts the file behind |fd| short, and gives it
 * time to do so (or to be made to wait). */
static void cut_before_write(int fd) {
  const char *v = getenv("STAMPTAG_TEST_CUT_BEFORE_WRITE");
  if (v == NULL || cutter >= 0) return;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  const off_t size = (off_t)strtoll(v, NULL, 10);
  cutter = fork();
  if (cutter == 0) _exit(truncate(target, size) == 0 ? 0 : 1);
  struct timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

/* What the tool binds for pwrite(), as it is built with a 64-bit off_t
 * everywhere. */
ssize_t pwrite64(int fd, const void *data, size_t size, off64_t at) {
  ssize_t (*real)(int, const void *, size_t, off64_t) =
      (ssize_t(*)(int, const void *, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
  cut_before_write(fd);
  return real ? real(fd, data, size, at) : -1;
}

int close(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  const char *v = getenv("STAMPTAG_TEST_CLOSE");
  struct stat st;
  const int fail = v != NULL && strcmp(v, "eio") == 0 && fd > 2 && fstat(fd, &st) == 0 &&
                   S_ISREG(st.st_mode);
  const int r = real ? real(fd) : -1;
  if (cutter > 0) {
    int status = 0;
    waitpid(cutter, &status, 0);
    cutter = -1;
  }
  if (fail && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}
