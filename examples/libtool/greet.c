/* A shared library with a build stamp of its own. */
#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

const char *greet_stamp(void) { return stamptag_build_stamp(); }
