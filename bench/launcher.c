/* Runs the benchmark's commands for stamptag_compare and reports on each.
 *
 * A child's peak RSS (ru_maxrss) counts the pages it inherited from the
 * process that forked it, so the driver, which holds file lists and
 * buffers, does not fork the measured tools itself: it starts this small
 * static program once and sends it one command per line on standard input,
 * as NUL-separated arguments. For each, this prints on standard output
 * "SECONDS MAX_RSS_KIB BYTES_READ EXIT_STATUS". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_LINE = 8192, MAX_ARGS = 64 };

int main(void) {
  /* Every command runs on the same two cores, so none is favoured by
   * where the scheduler happens to put it: the one this runs on and the
   * next one it may run on. Two, as the tool's scan takes a helper thread
   * where it has a second core; dd, cat and ripgrep on one file take one. */
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  const int here = sched_getcpu();
  CPU_SET(here, &two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int step = 1; step < CPU_SETSIZE; ++step) {
      const int cpu = (here + step) % CPU_SETSIZE;
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        break;
      }
    }
  }
  (void)sched_setaffinity(0, sizeof two, &two);

  static char line[MAX_LINE];
  char *argv[MAX_ARGS + 1];
  for (;;) {
    size_t len = 0;
    int c;
    while ((c = getchar()) != EOF && c != '\n' && len < MAX_LINE - 1) line[len++] = (char)c;
    if (c == EOF) return 0;
    line[len] = '\0';
    int argc = 0;
    for (size_t i = 0; i < len && argc < MAX_ARGS; i += strlen(line + i) + 1) argv[argc++] = line + i;
    argv[argc] = NULL;
    if (argc == 0) return 1;

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execvp(argv[0], argv);
      _exit(127);
    }
    /* Read the zombie's I/O counters before reaping it. */
    siginfo_t info;
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0) return 1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    unsigned long long rchar = 0;
    char path[64], io_line[128];
    snprintf(path, sizeof path, "/proc/%d/io", (int)pid);
    FILE *io = fopen(path, "r");
    while (io && fgets(io_line, sizeof io_line, io))
      if (sscanf(io_line, "rchar: %llu", &rchar) == 1) break;
    if (io) fclose(io);
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) return 1;
    const double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    printf("%.9f %ld %llu %d %ld\n", secs, usage.ru_maxrss, rchar,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_minflt);
    if (fflush(stdout) != 0) return 1;
  }
}
