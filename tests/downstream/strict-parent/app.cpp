/*
 * Defines a build stamp, then prints it and its stamped state.
 */
#include <cstdio>

#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

int main() {
  std::printf("%s %d\n", stamptag_build_stamp(), stamptag_is_stamped());
  return 0;
}
