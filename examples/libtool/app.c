/* Prints its own build stamp and the library's. */
#include <stdio.h>

#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

const char *greet_stamp(void);

int main(void) {
  printf("%s|%s\n", stamptag_build_stamp(), greet_stamp());
  return 0;
}
