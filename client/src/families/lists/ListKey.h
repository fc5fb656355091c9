// The key of a symbol-list or generic-list request: a UTF-16 text sent as
// one byte per unit in a 50-byte field, at most 49 units and ended inside
// the field.
#ifndef QV_LIST_KEY_H
#define QV_LIST_KEY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QuorvelServerAPI.h"

namespace qvlib {

constexpr size_t kListKeyFieldSize = 50;

// Message types of the two list families.
constexpr uint32_t kSymbolListRequestMessage = 54;
constexpr uint32_t kGenericListRequestMessage = 56;

// Writes the key into field (kListKeyFieldSize bytes, zero-filled first).
// False when the key is null, has 50 or more units, or holds a unit that
// is no byte: such a key would reach the service changed. A unit fits when
// it is 0x01 to 0xFF, or 0xFF80 to 0xFFFF, the form the library widens
// received bytes 0x80 to 0xFF to, which narrows back to the same byte.
inline bool NarrowListKey(const QVWCHAR* key, uint8_t* field) {
  std::memset(field, 0, kListKeyFieldSize);
  if (key == nullptr) return false;
  for (size_t i = 0; i < kListKeyFieldSize; ++i) {
    QVWCHAR unit;
    std::memcpy(&unit, reinterpret_cast<const uint8_t*>(key) + i * sizeof unit, sizeof unit);
    const uint16_t u = static_cast<uint16_t>(unit);
    if (u == 0) return true;
    if (i == kListKeyFieldSize - 1) return false;  // no room for the end
    if (u > 0xFF && u < 0xFF80) return false;
    field[i] = static_cast<uint8_t>(u & 0xFF);
  }
  return false;
}

}  // namespace qvlib

#endif  // QV_LIST_KEY_H
