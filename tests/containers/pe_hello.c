/* A PE sample: the field at an even offset, or with ODD at an odd one
 * (one byte into a 16-byte aligned block); with NO_FIELD none (a
 * self-extractor's stub). */
#include <stdio.h>
#if defined(ODD)
static const volatile struct { char pad; char s[29]; } __attribute__((aligned(16))) block = {
    1, "COMPILED ON MM/DD/YY - HH:MM"};
#define FIELD block.s
#elif defined(NO_FIELD)
static const volatile char field[] = "a stub, with no field of its own";
#define FIELD field
#else
static const volatile char field[] __attribute__((aligned(16))) = "COMPILED ON MM/DD/YY - HH:MM";
#define FIELD field
#endif
int main(void) {
  char copy[29];
  for (unsigned i = 0; i < sizeof copy; ++i) copy[i] = FIELD[i];
  puts(copy);
  return 0;
}
