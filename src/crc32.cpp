#include "crc32.hpp"

namespace stamptag {

namespace {

constexpr std::uint32_t POLY = 0xedb88320;

// One byte's step of the reflected register, without conditioning.
std::uint32_t step(std::uint32_t r) {
  for (int k = 0; k < 8; ++k) r = (r & 1) != 0 ? (r >> 1) ^ POLY : r >> 1;
  return r;
}

// a * b modulo the polynomial, both as reflected polynomials (bit 31 is
// x^0).
std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ POLY : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: what |bytes| zero bytes do to a
// register with no conditioning, by squaring.
std::uint32_t zeros_operator(std::uint64_t bytes) {
  std::uint32_t result = 1u << 31;  // x^0
  std::uint32_t power = 1u << 23;   // x^8: one byte
  while (bytes != 0) {
    if ((bytes & 1) != 0) result = multiply(result, power);
    power = multiply(power, power);
    bytes >>= 1;
  }
  return result;
}

// Slicing by eight: TABLES[k][b] is byte b's register after k further
// zero bytes, so eight bytes take eight lookups and one step, not 64 bit
// steps (a DFU suffix's CRC runs over the whole image).
struct crc_tables {
  std::uint32_t t[8][256];
};

constexpr crc_tables make_tables() {
  crc_tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t r = b;
    for (int k = 0; k < 8; ++k) r = (r & 1) != 0 ? (r >> 1) ^ POLY : r >> 1;
    tables.t[0][b] = r;
  }
  for (std::uint32_t b = 0; b < 256; ++b)
    for (int k = 1; k < 8; ++k) tables.t[k][b] = (tables.t[k - 1][b] >> 8) ^ tables.t[0][tables.t[k - 1][b] & 0xff];
  return tables;
}

constexpr crc_tables TABLES = make_tables();

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  std::uint32_t r = ~crc;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint32_t low = r ^ (std::uint32_t{data[i]} | std::uint32_t{data[i + 1]} << 8 |
                                   std::uint32_t{data[i + 2]} << 16 | std::uint32_t{data[i + 3]} << 24);
    r = TABLES.t[7][low & 0xff] ^ TABLES.t[6][(low >> 8) & 0xff] ^ TABLES.t[5][(low >> 16) & 0xff] ^
        TABLES.t[4][low >> 24] ^ TABLES.t[3][data[i + 4]] ^ TABLES.t[2][data[i + 5]] ^ TABLES.t[1][data[i + 6]] ^
        TABLES.t[0][data[i + 7]];
  }
  for (; i < size; ++i) r = step(r ^ data[i]);
  return ~r;
}

std::uint32_t updated_crc32(std::uint32_t crc, const unsigned char* old_bytes,
                            const unsigned char* new_bytes, std::size_t size, std::uint64_t after) {
  // The CRC is affine in the message: for messages of one length, the
  // difference of two CRCs is the unconditioned CRC of the difference,
  // whose leading zeros change nothing.
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < size; ++i) r = step(r ^ static_cast<std::uint32_t>(old_bytes[i] ^ new_bytes[i]));
  return crc ^ multiply(zeros_operator(after), r);
}

namespace {

constexpr std::uint32_t POLY16 = 0x1021;

// A byte at a time from a table: TABLE16[b] is byte b's register.
struct crc16_table {
  std::uint16_t entry[256];
};

constexpr crc16_table make_table16() {
  crc16_table t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t crc = n << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) != 0 ? ((crc << 1) ^ POLY16) & 0xffff : (crc << 1) & 0xffff;
    t.entry[n] = static_cast<std::uint16_t>(crc);
  }
  return t;
}

constexpr crc16_table TABLE16 = make_table16();

// a * b modulo the polynomial, most significant bit first (x^15 the top).
std::uint32_t multiply16(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (int bit = 15; bit >= 0; --bit) {
    product <<= 1;
    if ((product & 0x10000) != 0) product ^= 0x10000 | POLY16;
    if (((b >> bit) & 1) != 0) product ^= a;
  }
  return product & 0xffff;
}

}  // namespace

std::uint32_t crc16_xmodem(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) crc = ((crc << 8) ^ TABLE16.entry[((crc >> 8) ^ data[i]) & 0xff]) & 0xffff;
  return crc;
}

std::uint32_t updated_crc16_xmodem(std::uint32_t crc, const unsigned char* old_bytes,
                                   const unsigned char* new_bytes, std::size_t size, std::uint64_t after) {
  // Linear, with no initial value or final XOR: the CRC of the difference,
  // moved past |after| zero bytes by multiplying with x^(8 * after).
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char d = static_cast<unsigned char>(old_bytes[i] ^ new_bytes[i]);
    r = ((r << 8) ^ TABLE16.entry[((r >> 8) ^ d) & 0xff]) & 0xffff;
  }
  std::uint32_t shift = 1, power = 0x100;  // x^0, x^8
  for (std::uint64_t n = after; n != 0; n >>= 1) {
    if ((n & 1) != 0) shift = multiply16(shift, power);
    power = multiply16(power, power);
  }
  return crc ^ multiply16(r, shift);
}

}  // namespace stamptag
