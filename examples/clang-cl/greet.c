/* A DLL with a field of its own; it exports its one function, and
 * nothing of the header's. */
#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

__declspec(dllexport) const char *greet_stamp(void) { return stamptag_build_stamp(); }
