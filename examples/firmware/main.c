/* Firmware that prints its build stamp at start-up. */
#include <stdint.h>
#include <string.h>

#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

void semihost_write(const char *text);

int main(void) {
  char line[30];
  const uint8_t length = 28;
  memcpy(line, stamptag_build_stamp(), length);
  line[length] = '\n';
  line[length + 1] = '\0';
  semihost_write(line);
  return 0;
}
