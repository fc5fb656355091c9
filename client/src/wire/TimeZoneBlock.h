// The service's time-zone block, as it follows the request id in the answer
// to a time-zone change and stands in the login answer:
//   time (uint64 microseconds since 1970-01-01), value (uint64), name (50
//   bytes of 8-bit text, zero-filled), label (10 bytes), flag (1 byte).
#ifndef QV_TIME_ZONE_BLOCK_H
#define QV_TIME_ZONE_BLOCK_H

#include <cstdint>
#include <cstring>

#include "QuorvelServerAPI.h"
#include "wire/WireFormat.h"

namespace qvlib {

constexpr uint32_t kTimeZoneBlockSize = 77;

// Fills record from the block; the caller has checked that kTimeZoneBlockSize
// bytes are present. Every field of record is written.
inline void DecodeTimeZoneBlock(const uint8_t* block, _QVTIMEZONE& record) {
  std::memset(&record, 0, sizeof record);
  record.time = Helpers::EpochMicrosToQVTime(LoadU64(block));
  record.value = LoadU64(block + 8);
  std::memcpy(record.name, block + 16, sizeof record.name);
  std::memcpy(record.label, block + 66, sizeof record.label);
  record.flag = block[76];
}

}  // namespace qvlib

#endif  // QV_TIME_ZONE_BLOCK_H
