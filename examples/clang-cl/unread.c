/* The field, never read: the linker must keep it all the same. */
#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

int main(void) { return 0; }
