// CRC-32 as ZIP, gzip, PNG and U-Boot compute it, and U-Boot's CRC-16 (ISO-HDLC: the reflected
// polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF), and its
// update for a change of a few bytes in a long message, which needs only
// the changed bytes and their distance from the end. Pure: no I/O, no
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stamptag {

// The CRC-32 of |data|[0, size), continuing from |crc| (0 for a new
// message).
std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size);

// The CRC-32 of a message whose CRC-32 was |crc| after its |size| bytes at
// some offset change from |old_bytes| to |new_bytes|, with |after| bytes
// of the message following them. Linear: the difference's own CRC, moved
// past |after| zero bytes, the whole message never read.
std::uint32_t updated_crc32(std::uint32_t crc, const unsigned char* old_bytes,
                            const unsigned char* new_bytes, std::size_t size, std::uint64_t after);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, unreflected, no final
// XOR), which U-Boot calls crc16-ccitt: of |data|, continuing from |crc|.
std::uint32_t crc16_xmodem(std::uint32_t crc, const unsigned char* data, std::size_t size);

// updated_crc32's twin for CRC-16/XMODEM, which is linear in the message.
std::uint32_t updated_crc16_xmodem(std::uint32_t crc, const unsigned char* old_bytes,
                                   const unsigned char* new_bytes, std::size_t size, std::uint64_t after);

}  // namespace stamptag
