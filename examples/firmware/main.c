/* Firmware that prints its build stamp at start-up. */
#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

void semihost_write(const char *text);

int main(void) {
  char line[30];
  const char *stamp = stamptag_build_stamp();
  int i;
  for (i = 0; i < 28; ++i) line[i] = stamp[i];
  line[28] = '\n';
  line[29] = '\0';
  semihost_write(line);
  return 0;
}
