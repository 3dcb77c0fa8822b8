/*
 * A C source that holds nothing but the header's build-stamp definition.
 */
#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;
