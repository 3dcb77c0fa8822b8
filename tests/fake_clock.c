/* Preloaded into the tool by the clock tests: STAMPTAG_TEST_CLOCK=time
 * makes time() fail, =local makes the local-time conversion fail. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int broken(const char *which) {
  const char *v = getenv("STAMPTAG_TEST_CLOCK");
  return v != NULL && strcmp(v, which) == 0;
}

time_t time(time_t *out) {
  if (broken("time")) {
    if (out) *out = (time_t)-1;
    return (time_t)-1;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (out) *out = now.tv_sec;
  return now.tv_sec;
}

struct tm *localtime_r(const time_t *t, struct tm *out) {
  if (broken("local")) return NULL;
  struct tm *(*real)(const time_t *, struct tm *) =
      (struct tm * (*)(const time_t *, struct tm *)) dlsym(RTLD_NEXT, "localtime_r");
  return real ? real(t, out) : NULL;
}
