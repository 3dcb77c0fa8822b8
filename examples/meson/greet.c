/*
 * Exports the build stamp of whichever image this is linked into.
 */
#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

const char *greet_build_stamp(void) { return stamptag_build_stamp(); }
