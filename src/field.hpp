// The build-stamp field: its constants, the placeholder test and the
// stamp's composition. The lowest layer, which the search, the scan, the
// write-back and the driver all build on; it includes nothing of ours.
#pragma once

#include <cstddef>
#include <ctime>

namespace stamptag {

// Length of the field, placeholder and stamp alike. The field carries no
// terminator, length or checksum of its own.
inline constexpr std::size_t STAMP_FIELD_SIZE = 28;

// The 28 bytes a file carries before it is stamped. Not NUL-terminated as
// far as the field is concerned; the trailing zero is only for C strings.
inline constexpr char PLACEHOLDER_TEXT[STAMP_FIELD_SIZE + 1] =
    "COMPILED ON MM/DD/YY - HH:MM";

// True when the STAMP_FIELD_SIZE bytes at |record| equal PLACEHOLDER_TEXT,
// byte for byte and case-sensitively.
bool is_placeholder(const unsigned char* record);

// Composes the stamp "COMPILED ON MM/DD/YY - HH:MM" for |local| into
// |record|: month 01-12, day, year modulo 100, hour and minute, each two
// digits. Stores exactly STAMP_FIELD_SIZE bytes and nothing past them.
void format_stamp(const std::tm& local, unsigned char* record);

}  // namespace stamptag
