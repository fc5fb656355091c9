// Bounded copies between the text forms of the wire and of the public
// records.
//
// Fixed text fields of the public records are arrays of UTF-16 units
// (QVWCHAR), ended by a 0 unit unless full. The wire carries UTF-16 and
// 8-bit texts. No code page is applied: a UTF-16 unit is narrowed to its
// low 8 bits, and a byte is widened as a signed 8-bit value (0x80 to 0xFF
// become 0xFF80 to 0xFFFF), so that widening and then narrowing gives every
// byte back.
//
// Each copy writes converted source units to destination positions 0, 1,
// ... while fewer than n have been written, and stops after writing a 0
// unit (the source's terminator when it lies within the first n units). A
// source of n or more units fills all n positions and no terminator is
// written. The destination must hold n units and is not cleared beyond the
// units written. The result is true when at least one non-zero unit was
// copied.
#ifndef QUORVEL_CLIENT_TEXT_HELPERS_H
#define QUORVEL_CLIENT_TEXT_HELPERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QuorvelServerAPI.h"

namespace qvlib {

namespace text_detail {

// Text fields live inside packed records, at any address: every unit is
// loaded and stored by copying its bytes.
template <typename T>
inline T LoadUnit(const T* p, size_t i) {
  T u;
  std::memcpy(&u, reinterpret_cast<const unsigned char*>(p) + i * sizeof(T), sizeof(T));
  return u;
}
template <typename T>
inline void StoreUnit(T* p, size_t i, T u) {
  std::memcpy(reinterpret_cast<unsigned char*>(p) + i * sizeof(T), &u, sizeof(T));
}

template <typename Dst, typename Src, typename Convert>
inline bool BoundedCopy(Dst* dst, const Src* src, uint32_t n, Convert convert) {
  uint32_t copied = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Dst unit = convert(LoadUnit(src, i));
    StoreUnit(dst, i, unit);
    if (unit == 0) break;
    ++copied;
  }
  return copied != 0;
}

inline QVWCHAR WidenByte(uint8_t byte) {
  return static_cast<QVWCHAR>(
      static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(byte))));
}

}  // namespace text_detail

// UTF-16 to UTF-16.
inline bool CopyUint16ToUint16(QVWCHAR* dst, const QVWCHAR* src, uint32_t n) {
  return text_detail::BoundedCopy(dst, src, n, [](QVWCHAR u) { return u; });
}

// UTF-16 to 8-bit text: each unit becomes its low 8 bits. A unit whose low 8
// bits are 0 (such as 0x0100) ends the copy like the terminator.
inline bool CopyUint16ToChars(uint8_t* dst, const QVWCHAR* src, uint32_t n) {
  return text_detail::BoundedCopy(
      dst, src, n, [](QVWCHAR u) { return static_cast<uint8_t>(static_cast<uint16_t>(u) & 0xFF); });
}
inline bool CopyUint16ToChars(char* dst, const QVWCHAR* src, uint32_t n) {
  return text_detail::BoundedCopy(dst, src, n, [](QVWCHAR u) {
    return static_cast<char>(static_cast<uint8_t>(static_cast<uint16_t>(u) & 0xFF));
  });
}

// 8-bit text to UTF-16: each byte widened as a signed 8-bit value.
inline bool CopyCharsToUint16(QVWCHAR* dst, const uint8_t* src, uint32_t n) {
  return text_detail::BoundedCopy(dst, src, n, text_detail::WidenByte);
}
inline bool CopyCharsToUint16(QVWCHAR* dst, const char* src, uint32_t n) {
  return text_detail::BoundedCopy(
      dst, src, n, [](char c) { return text_detail::WidenByte(static_cast<uint8_t>(c)); });
}

// UTF-16 text held in received bytes (little-endian units, any alignment)
// to UTF-16: reads at most 2 * n bytes of src; the caller bounds n by the
// bytes left in the message.
inline bool CopyWireUint16ToUint16(QVWCHAR* dst, const uint8_t* src, uint32_t n) {
  uint32_t copied = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const QVWCHAR unit = static_cast<QVWCHAR>(static_cast<uint16_t>(
        src[2 * static_cast<size_t>(i)] | (src[2 * static_cast<size_t>(i) + 1] << 8)));
    text_detail::StoreUnit(dst, i, unit);
    if (unit == 0) break;
    ++copied;
  }
  return copied != 0;
}

}  // namespace qvlib

#endif  // QUORVEL_CLIENT_TEXT_HELPERS_H
