// The server's side of the service's compact number forms: the encoders
// that write what the client library decodes. Written on their own, apart
// from the client's code, so that the two can check each other.
//
// - Unsigned variable-length integer: 7 value bits per byte, least
//   significant group first, bit 7 set on every byte but the last.
// - Signed variable-length integer: first byte = sign in bit 0, the low 6
//   magnitude bits in bits 1 to 6, continuation in bit 7; then 7 magnitude
//   bits per byte as above.
// - Price field: 4-byte little-endian mantissa, then a precision code
//   (decimals 0 to 9; plus 20 for a negative price).
// - Times: microseconds since 1970-01-01 00:00:00, proleptic Gregorian, no
//   time zone.
#ifndef QVSIM_WIRE_ENCODE_H
#define QVSIM_WIRE_ENCODE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

void AppendU8(std::vector<uint8_t>& out, uint8_t value);
void AppendLE16(std::vector<uint8_t>& out, uint16_t value);
void AppendLE32(std::vector<uint8_t>& out, uint32_t value);
void AppendLE64(std::vector<uint8_t>& out, uint64_t value);

// Unsigned variable-length integer (1 to 10 bytes).
void AppendVarUInt(std::vector<uint8_t>& out, uint64_t value);
// Signed variable-length integer (1 to 10 bytes); the smallest 64-bit value
// is written with the magnitude 2^63.
void AppendVarInt(std::vector<uint8_t>& out, int64_t value);

// A price as the service sends it: mantissa and precision code.
struct WirePrice {
  uint32_t mantissa = 0;
  uint8_t code = 0;
};

// The wire form of a price shown with `decimals` (0 to 9) decimals: the
// mantissa is |value| x 10^decimals rounded to the nearest integer, the
// code is decimals, plus 20 when value is negative. A magnitude that does
// not fit 32 bits is clamped to 4294967295; decimals above 9 are taken as 9.
WirePrice EncodePrice(double value, unsigned decimals);

// The 5-byte price field.
void AppendPriceField(std::vector<uint8_t>& out, uint32_t mantissa, uint8_t code);
void AppendPriceField(std::vector<uint8_t>& out, const WirePrice& price);

// Days from 1970-01-01 to a proleptic Gregorian date (negative before it).
// month 1 to 12, day 1 to 31 (days past the month's end carry over).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

// Microseconds since 1970-01-01 00:00:00 of a date and time; 0 for an
// instant before 1970 or one whose count does not fit 64 bits.
uint64_t EpochMicrosFromDate(int64_t year, unsigned month, unsigned day, unsigned hour = 0,
                             unsigned minute = 0, unsigned second = 0, uint64_t microsecond = 0);

// The 35-byte wire symbol: 32 bytes of text, then type, exchange, country.
using WireSymbol = std::array<uint8_t, 35>;
WireSymbol MakeWireSymbol(const std::string& text, uint8_t type = 1, uint8_t exchange = 0,
                          uint8_t country = 0);

}  // namespace qvsim

#endif  // QVSIM_WIRE_ENCODE_H
