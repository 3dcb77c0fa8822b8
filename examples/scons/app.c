/*
 * Prints this program's own stamp, or the placeholder before stamping.
 */
#include <stdio.h>

#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

int main(void) {
  printf("%s\n", stamptag_build_stamp());
  return 0;
}
