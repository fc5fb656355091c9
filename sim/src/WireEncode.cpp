// Encoders for the service's compact number forms (server side).
#include "qvsim/WireEncode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qvsim {

// Turns integers and prices into little-endian or 7-bit variable-length bytes, builds fixed symbol
// records, and converts calendar dates to microseconds since 1970. The append functions add only
// at the end of the caller's vector, so the order of calls is the order of the bytes. AppendVarInt
// hands its upper bits to AppendVarUInt, EncodePrice yields the mantissa and code that
// AppendPriceField writes as five bytes, and EpochMicrosFromDate builds on DaysFromCivil.
void AppendU8(std::vector<uint8_t>& out, uint8_t value) { out.push_back(value); }

void AppendLE16(std::vector<uint8_t>& out, uint16_t value) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendLE32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendLE64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Lowest seven bits go first, with the top bit set while more follow: 300 gives 0xAC 0x02. The
// test comes after the push, so zero still takes one byte.
void AppendVarUInt(std::vector<uint8_t>& out, uint64_t value) {
  do {
    uint8_t group = value & 0x7F;
    value >>= 7;
    if (value != 0) group |= 0x80;
    out.push_back(group);
  } while (value != 0);
}

void AppendVarInt(std::vector<uint8_t>& out, int64_t value) {
  const bool negative = value < 0;
  // |value| without signed overflow for the smallest value.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Bit 0 holds the sign and bits 1 to 6 the low magnitude, leaving bit 7 for continuation: -100
  // gives first 0x49 and rest 1, so the bytes are 0xC9 0x01.
  uint8_t first = static_cast<uint8_t>(((magnitude & 0x3F) << 1) | (negative ? 1 : 0));
  const uint64_t rest = magnitude >> 6;
  if (rest == 0) {
    out.push_back(first);
    return;
  }
  out.push_back(static_cast<uint8_t>(first | 0x80));
  AppendVarUInt(out, rest);
}

// For example, -1.25 with 2 decimals gives mantissa 125 and code 22.
WirePrice EncodePrice(double value, unsigned decimals) {
  if (decimals > 9) decimals = 9;
  WirePrice price;
  const bool negative = std::signbit(value);
  double scaled = std::fabs(value);
  for (unsigned i = 0; i < decimals; ++i) scaled *= 10.0;
  scaled = std::nearbyint(scaled);
  // Tested before the cast, because converting a double outside the uint32_t range is undefined;
  // larger values and infinity saturate.
  if (!(scaled < 4294967295.0)) {  // also catches NaN
    price.mantissa = std::isnan(scaled) ? 0 : 4294967295u;
  } else {
    price.mantissa = static_cast<uint32_t>(scaled);
  }
  price.code = static_cast<uint8_t>(decimals + (negative ? 20 : 0));
  return price;
}

void AppendPriceField(std::vector<uint8_t>& out, uint32_t mantissa, uint8_t code) {
  AppendLE32(out, mantissa);
  out.push_back(code);
}

void AppendPriceField(std::vector<uint8_t>& out, const WirePrice& price) {
  AppendPriceField(out, price.mantissa, price.code);
}

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Shift the year to start on 1 March, so that the leap day is the last
  // day of its year; then count whole 400-year eras.
  const int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates towards zero, so negative years move down first: y = -1 gives era -1 and
  // yearOfEra 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yearOfEra = y - era * 400;                           // 0 .. 399
  const int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;    // March = 0
  const int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;  // 0 .. 365
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 719'468;  // 719,468: 0000-03-01 to 1970-01-01
}

uint64_t EpochMicrosFromDate(int64_t year, unsigned month, unsigned day, unsigned hour,
                             unsigned minute, unsigned second, uint64_t microsecond) {
  constexpr uint64_t kMicrosPerDay = 86'400'000'000ULL;
  const int64_t days = DaysFromCivil(year, month, day);
  // Zero stands for dates before 1970 and for overflow alike; each check precedes its arithmetic,
  // so nothing wraps.
  if (days < 0) return 0;
  const uint64_t secondsOfDay = uint64_t{hour} * 3600 + uint64_t{minute} * 60 + second;
  const uint64_t udays = static_cast<uint64_t>(days);
  if (udays > UINT64_MAX / kMicrosPerDay) return 0;
  const uint64_t base = udays * kMicrosPerDay;
  if (secondsOfDay > (UINT64_MAX - base) / 1'000'000) return 0;
  const uint64_t withSeconds = base + secondsOfDay * 1'000'000;
  if (microsecond > UINT64_MAX - withSeconds) return 0;
  return withSeconds + microsecond;
}

WireSymbol MakeWireSymbol(const std::string& text, uint8_t type, uint8_t exchange,
                          uint8_t country) {
  WireSymbol s{};
  // Longer text is cut at 32 bytes without a terminator; shorter text keeps the zero padding.
  std::memcpy(s.data(), text.data(), std::min<size_t>(text.size(), 32));
  s[32] = type;
  s[33] = exchange;
  s[34] = country;
  return s;
}

}  // namespace qvsim
