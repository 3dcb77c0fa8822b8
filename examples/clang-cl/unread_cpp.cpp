// The field, never read, in C++.
#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

int main() { return 0; }
