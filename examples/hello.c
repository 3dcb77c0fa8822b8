/* A program that carries a build stamp and prints it. */
#include <stdio.h>

#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

int main(void) {
  printf("hello: %s (%s)\n", stamptag_build_stamp(),
         stamptag_is_stamped() ? "stamped" : "not stamped yet");
  return 0;
}
