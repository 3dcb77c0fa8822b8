// The container formats' parsers, each in its own file, behind the one
// planning interface of container.hpp. Each returns false when |file| is
// not of its format (the next one is tried), else true with |*plan| set.
#pragma once

#include <cstdint>

#include "container.hpp"

namespace stamptag {

// PE (container_pe.cpp): the CheckSum; Authenticode refused.
bool plan_pe(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
             const unsigned char* new_field, container_plan* plan);

// Mach-O, thin and universal (container_macho.cpp): ad hoc code page
// hashes; CMS signatures refused.
bool plan_macho(const file_reader& file, std::int64_t field_offset, const unsigned char* new_field,
                container_scratch* scratch, container_plan* plan);

// A Linux kernel module with an appended signature (container_kmod.cpp):
// refused, the signature covering every byte.
bool plan_module_signature(const file_reader& file, std::int64_t field_offset, container_plan* plan);

// A ZIP archive (container_zip.cpp): a stored entry's CRC-32 in its local
// header, data descriptor and central directory entry; signed JARs and
// APKs refused, and a field in a compressed entry.
bool plan_zip(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
              const unsigned char* new_field, container_plan* plan);

// The bytes of a DFU suffix, at a DFU file's end.
inline constexpr std::int64_t DFU_SUFFIX_SIZE = 16;

// Whether |file|'s bytes [at, at + size), which hold the field, are a ZIP
// archive whose CRC covers it (container_zip.cpp): a payload's own
// checksum, which the container holding it cannot keep right alongside
// its own.
bool holds_archive(const file_reader& file, std::int64_t at, std::int64_t size, std::int64_t field_offset,
                   const unsigned char* old_field, const unsigned char* new_field);

// A DFU suffix's dwCRC |stored|, at |crc_at|, after the |size| bytes at
// |offset| change from |old_bytes| to |new_bytes| (container_firmware.cpp).
std::uint32_t updated_dfu_crc(std::uint32_t stored, std::int64_t crc_at, std::int64_t offset,
                              const unsigned char* old_bytes, const unsigned char* new_bytes, std::size_t size);

// A DFU file's suffix CRC (container_firmware.cpp).
bool plan_dfu(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
              const unsigned char* new_field, container_plan* plan);

// A U-Boot legacy image's data and header CRCs (container_firmware.cpp); a
// compressed payload refused.
bool plan_uimage(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
                 const unsigned char* new_field, container_plan* plan);

// A U-Boot FIT image's hash nodes (container_fit.cpp); one with a
// signature node refused. |scratch| null: the status alone, the hashes
// not computed.
bool plan_fit(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
              const unsigned char* new_field, container_scratch* scratch, container_plan* plan);

// A cabinet file's data block checksums (container_cab.cpp); a signed
// cabinet and a field in compressed data refused.
bool plan_cab(const file_reader& file, std::int64_t field_offset, const unsigned char* new_field,
              container_scratch* scratch, container_plan* plan);

// A PNG image's chunk CRC (container_png.cpp); a field in compressed data
// refused.
bool plan_png(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
              const unsigned char* new_field, container_plan* plan);

// A cpio archive's member sum, in the format with sums (container_cpio.cpp).
bool plan_cpio(const file_reader& file, std::int64_t field_offset, const unsigned char* old_field,
               const unsigned char* new_field, container_plan* plan);

// A Debian package (container_deb.cpp): a field in its data refused, as
// its md5sums covers it; a signed package refused.
bool plan_deb(const file_reader& file, std::int64_t field_offset, container_plan* plan);

}  // namespace stamptag
