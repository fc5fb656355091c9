// Decoders for the compact number forms of the service's responses and
// stream updates, and the conversion of wire prices to _QVPRICE.
//
// Wire forms (little-endian):
// - unsigned variable-length integer: 7 value bits per byte, least
//   significant group first; bit 7 set means another byte follows;
// - signed variable-length integer: bit 0 of the first byte is the sign
//   (1 = negative), bits 1 to 6 the low 6 bits of the magnitude, bit 7 the
//   continuation flag; following bytes carry 7 more magnitude bits each;
// - price field: a 4-byte unsigned mantissa, then a 1-byte precision code.
//   Codes 0 to 9 scale the mantissa by 10^-code, 20 to 29 do the same and
//   negate; every other code gives 0.
//
// Every decoder takes the number of bytes available and never reads past
// it. A number cut off by the end of the input (its last available byte
// still has bit 7 set) is not an error: the decoder uses every available
// byte and returns the value of the bits it read. Bits that fall beyond the
// width of the value are dropped; the bytes that carry them are still
// consumed up to the first byte below 0x80.
//
// These run for every field of every stream update on the network thread,
// so they are inline, allocate nothing and keep no state.
#ifndef QUORVEL_CLIENT_WIRE_NUMBERS_H
#define QUORVEL_CLIENT_WIRE_NUMBERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "QuorvelServerAPI.h"
#include "wire/WireFormat.h"

namespace qvlib {

// Size of a price field: mantissa (4 bytes) and precision code (1 byte).
constexpr uint32_t kPriceFieldSize = 5;

namespace wire_detail {

// Accumulates 7-bit groups into a value of type T, starting at bit position
// `shift`. Groups at or past the width of T are dropped, so no shift is ever
// wider than the value. Returns the bytes used (at most `available`).
template <typename T>
inline uint32_t AccumulateVarBits(const uint8_t* data, uint32_t available, uint32_t shift,
                                  T& value) {
  constexpr uint32_t kWidth = std::numeric_limits<T>::digits;
  uint32_t used = 0;
  while (used < available) {
    const uint8_t byte = data[used++];
    if (shift < kWidth) {
      value |= static_cast<T>(static_cast<T>(byte & 0x7F) << shift);
      shift += 7;
    }
    if (byte < 0x80) break;
  }
  return used;
}

}  // namespace wire_detail

// Unsigned variable-length integer into 32 bits. Returns the bytes used;
// 0 (and value 0) when `available` is 0.
inline uint32_t DecodeVarUInt32(const uint8_t* data, uint32_t available, uint32_t& value) {
  // The common case first: a single byte below 0x80.
  if (available != 0 && data[0] < 0x80) {
    value = data[0];
    return 1;
  }
  uint32_t result = 0;
  const uint32_t used = wire_detail::AccumulateVarBits<uint32_t>(data, available, 0, result);
  value = result;
  return used;
}

// Unsigned variable-length integer into 64 bits. Returns the bytes used.
inline uint32_t DecodeVarUInt64(const uint8_t* data, uint32_t available, uint64_t& value) {
  if (available != 0 && data[0] < 0x80) {
    value = data[0];
    return 1;
  }
  uint64_t result = 0;
  const uint32_t used = wire_detail::AccumulateVarBits<uint64_t>(data, available, 0, result);
  value = result;
  return used;
}

// Signed variable-length integer into 64 bits. Returns the bytes used. A
// negative zero magnitude gives 0; a magnitude of 2^63 gives the smallest
// 64-bit value.
inline uint32_t DecodeVarInt64(const uint8_t* data, uint32_t available, int64_t& value) {
  if (available == 0) {
    value = 0;
    return 0;
  }
  const uint8_t first = data[0];
  uint64_t magnitude = (first >> 1) & 0x3F;
  uint32_t used = 1;
  if (first & 0x80) {
    used += wire_detail::AccumulateVarBits<uint64_t>(data + 1, available - 1, 6, magnitude);
  }
  // Two's-complement negation in unsigned arithmetic: defined for every
  // magnitude, including 2^63.
  const uint64_t bits = (first & 0x01) ? (~magnitude + 1) : magnitude;
  value = static_cast<int64_t>(bits);
  return used;
}

// The nearest doubles to 10^0 ... 10^-9; prices multiply by them.
inline constexpr double kPriceScale[10] = {1.0,  1e-1, 1e-2, 1e-3, 1e-4,
                                           1e-5, 1e-6, 1e-7, 1e-8, 1e-9};

namespace wire_detail {

// The factor of every precision code: 10^-code for 0 to 9, -10^-(code - 20)
// for 20 to 29, +0.0 for every other code (a mantissa times +0.0 is +0.0).
// A table lookup keeps the decoding loops free of branches on the code.
struct PriceScaleTable {
  double factor[256];
};

constexpr PriceScaleTable MakePriceScaleTable() {
  PriceScaleTable table{};
  for (int code = 0; code < 256; ++code) {
    table.factor[code] = code < 10                 ? kPriceScale[code]
                         : code >= 20 && code < 30 ? -kPriceScale[code - 20]
                                                   : 0.0;
  }
  return table;
}

inline constexpr PriceScaleTable kPriceScaleByCode = MakePriceScaleTable();

// The decimals of every precision code, so that the conversion is a load:
// a comparison with 20 compiles to a branch that mispredicts on answers
// mixing positive and negative codes.
struct PrecisionDecimalsTable {
  uint8_t decimals[256];
};

constexpr PrecisionDecimalsTable MakePrecisionDecimalsTable() {
  PrecisionDecimalsTable table{};
  for (int code = 0; code < 256; ++code) {
    table.decimals[code] = static_cast<uint8_t>(code < 20 ? code : code - 20);
  }
  return table;
}

inline constexpr PrecisionDecimalsTable kDecimalsByCode = MakePrecisionDecimalsTable();

}  // namespace wire_detail

// The value of a mantissa with a precision code. Mantissa 0 with a negative
// code gives -0.0; an unknown code gives 0.0.
inline double PriceToDouble(uint32_t mantissa, uint8_t code) {
  return static_cast<double>(mantissa) * wire_detail::kPriceScaleByCode.factor[code];
}

// Number of decimals to show a price with: the code below 20, else the code
// less 20. Same rule as Helpers::SorvantaPrecisionToQVPrecision.
inline constexpr uint8_t PrecisionCodeToDecimals(uint8_t code) {
  return wire_detail::kDecimalsByCode.decimals[code];
}

// The value of a 5-byte price field; `field` must hold kPriceFieldSize bytes.
inline double PriceFieldToDouble(const uint8_t* field) {
  return PriceToDouble(LoadU32(field), field[4]);
}

// A _QVPRICE from a mantissa and a precision code.
inline _QVPRICE MakeQVPrice(uint32_t mantissa, uint8_t code) {
  _QVPRICE price;
  price.value = PriceToDouble(mantissa, code);
  price.precision = PrecisionCodeToDecimals(code);
  return price;
}

// A _QVPRICE from a 5-byte price field; `field` must hold kPriceFieldSize
// bytes.
inline _QVPRICE PriceFieldToQVPrice(const uint8_t* field) {
  return MakeQVPrice(LoadU32(field), field[4]);
}

}  // namespace qvlib

#endif  // QUORVEL_CLIENT_WIRE_NUMBERS_H
