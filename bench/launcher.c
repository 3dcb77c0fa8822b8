/* Runs the benchmark's commands for stamptag_compare and reports on each.
 *
 * A child's peak RSS (ru_maxrss) counts the pages it inherited from the
 * process that forked it, so the driver, which holds file lists and
 * buffers, does not fork the measured tools itself: it starts this small
 * static program once and sends it one command per line on standard input,
 * as NUL-separated arguments. For each, this prints on standard output
 * "SECONDS MAX_RSS_KIB BYTES_READ EXIT_STATUS MINOR_FAULTS".
 *
 * The line "@pin" instead moves this process, and every command after it,
 * to the two of its cores that were the least busy over the next 200 ms,
 * and prints "CPU CPU IDLE% IDLE%". Two, as the tool's scan takes a helper
 * thread where it has a second core (dd, cat and ripgrep on one file take
 * one); the same two for every command of a round, so that none is
 * favoured by where the scheduler happens to put it; and idle ones, as on
 * this shared machine a core that another tenant is running on halves
 * what a second thread can gain. */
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

enum { MAX_CPUS = 1024 };

/* Reads each core's idle and total jiffies from /proc/stat into |idle| and
 * |total| (MAX_CPUS each). Returns 0, or -1 where it cannot be read. */
static int read_cpu_times(unsigned long long *idle, unsigned long long *total) {
  FILE *stat = fopen("/proc/stat", "r");
  if (!stat) return -1;
  char row[512];
  while (fgets(row, sizeof row, stat)) {
    int cpu;
    unsigned long long f[8] = {0};
    /* "cpu0 ...", not the machine's total, "cpu  ..." */
    if (strncmp(row, "cpu", 3) != 0 || row[3] < '0' || row[3] > '9' ||
        sscanf(row + 3, "%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &f[0], &f[1], &f[2], &f[3], &f[4],
               &f[5], &f[6], &f[7]) < 5 || cpu < 0 || cpu >= MAX_CPUS)
      continue;
    idle[cpu] = f[3] + f[4];  /* idle and iowait */
    total[cpu] = f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + f[7];
  }
  return fclose(stat) == 0 ? 0 : -1;
}

/* The cores this process was started on (its mask then: a taskset the
 * benchmark was run under holds), which the pairs are picked from. */
static cpu_set_t started_on;

/* Pins this process to the two cores of |started_on| idlest over 200 ms
 * and prints them with their idle shares; where there are fewer than two,
 * or no figures, it runs where it was started, and prints -1 for each. */
static void pin_to_idle_pair(void) {
  static unsigned long long idle0[MAX_CPUS], total0[MAX_CPUS], idle1[MAX_CPUS], total1[MAX_CPUS];
  cpu_set_t allowed = started_on;
  (void)sched_setaffinity(0, sizeof allowed, &allowed); /* the last pair's cores are candidates again */
  memset(total0, 0, sizeof total0);
  memset(total1, 0, sizeof total1);
  const int sampled = read_cpu_times(idle0, total0) == 0 &&
                      nanosleep(&(struct timespec){0, 200 * 1000 * 1000}, NULL) == 0 &&
                      read_cpu_times(idle1, total1) == 0;
  int best[2] = {-1, -1};
  double share[2] = {-1, -1};
  for (int cpu = 0; sampled && cpu < MAX_CPUS && cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || total1[cpu] <= total0[cpu]) continue;
    const double s = (double)(idle1[cpu] - idle0[cpu]) / (double)(total1[cpu] - total0[cpu]);
    if (s > share[0]) {
      best[1] = best[0], share[1] = share[0];
      best[0] = cpu, share[0] = s;
    } else if (s > share[1]) {
      best[1] = cpu, share[1] = s;
    }
  }
  if (best[1] >= 0) {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(best[0], &two);
    CPU_SET(best[1], &two);
    (void)sched_setaffinity(0, sizeof two, &two);
  } else {
    best[0] = best[1] = -1;
  }
  printf("%d %d %.0f %.0f\n", best[0], best[1], 100 * share[0], 100 * share[1]);
}

int main(void) {
  CPU_ZERO(&started_on);
  if (sched_getaffinity(0, sizeof started_on, &started_on) != 0) CPU_SET(sched_getcpu(), &started_on);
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
    if (argc == 1 && strcmp(argv[0], "@pin") == 0) {
      pin_to_idle_pair();
      if (fflush(stdout) != 0) return 1;
      continue;
    }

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
