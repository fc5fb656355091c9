// Little-endian fields and the frame header of the wire protocol.
#ifndef QV_WIRE_FORMAT_H
#define QV_WIRE_FORMAT_H

#include <cstdint>
#include <cstring>

namespace qvlib {

// Each load and store here goes byte by byte through shifts, so the result does not depend on the
// host's byte order and p needs no alignment: bytes 34 12 (hex) load as 0x1234. No length is
// passed, so the caller makes sure the bytes are there.
inline uint16_t LoadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadU64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Not an image of the wire bytes, since the compiler may pad it; the two functions below move it
// field by field.
struct FrameHeader {
  uint16_t type;
  uint32_t length;
  uint8_t flags;
};

// Needs 7 bytes at p: type at 0, length at 2 to 5, flags at 6.
inline FrameHeader ReadFrameHeader(const uint8_t* p) {
  return FrameHeader{LoadU16(p), LoadU32(p + 2), p[6]};
}

inline void WriteFrameHeader(uint8_t* p, uint16_t type, uint32_t length, uint8_t flags) {
  StoreU16(p, type);
  StoreU32(p + 2, length);
  p[6] = flags;
}

}  // namespace qvlib

#endif  // QV_WIRE_FORMAT_H
