// The same in C++, without the C++ standard library (no STL here).
#include <stdio.h>
#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

int main() {
  char stamp[29];
  printf("%s %d\n", stamptag_build_stamp_r(stamp), stamptag_is_stamped());
  return 0;
}
