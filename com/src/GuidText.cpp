#include "GuidText.h"

#include <cstring>

namespace {

int HexValue(QVWCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `pos` into value; false on anything else.
bool ReadHex(const QVWSTRING& text, size_t pos, size_t digits, uint32_t& value) {
  value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int v = HexValue(text[pos + i]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(v);
  }
  return true;
}

}  // namespace

bool ParseGuidText(const QVWSTRING& text, _QVGUID& out) {
  std::memset(out.bytes, 0, sizeof out.bytes);
  constexpr size_t kLength = 38;
  if (text.size() != kLength || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-') {
    return false;
  }
  uint8_t bytes[16];
  uint32_t v = 0;
  // The first three groups are little-endian numbers in memory.
  if (!ReadHex(text, 1, 8, v)) return false;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  if (!ReadHex(text, 10, 4, v)) return false;
  bytes[4] = static_cast<uint8_t>(v);
  bytes[5] = static_cast<uint8_t>(v >> 8);
  if (!ReadHex(text, 15, 4, v)) return false;
  bytes[6] = static_cast<uint8_t>(v);
  bytes[7] = static_cast<uint8_t>(v >> 8);
  // The last eight bytes are in text order.
  static const size_t kPairs[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kPairs[i], 2, v)) return false;
    bytes[8 + i] = static_cast<uint8_t>(v);
  }
  std::memcpy(out.bytes, bytes, sizeof bytes);
  return true;
}
