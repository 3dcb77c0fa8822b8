// The build-stamp field's constants: the lowest layer, which the search,
// the scan and the driver all build on and which includes nothing of ours.
#pragma once

#include <cstddef>

namespace stamptag {

// Length of the field, placeholder and stamp alike. The field carries no
// terminator, length or checksum of its own.
inline constexpr std::size_t STAMP_FIELD_SIZE = 28;

// The 28 bytes a file carries before it is stamped. Not NUL-terminated as
// far as the field is concerned; the trailing zero is only for C strings.
inline constexpr char PLACEHOLDER_TEXT[STAMP_FIELD_SIZE + 1] =
    "COMPILED ON MM/DD/YY - HH:MM";

}  // namespace stamptag
