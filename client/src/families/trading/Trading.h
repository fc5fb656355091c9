// The message texts of the order, modify and cancel answers, decoded apart
// from any connection so that tests and fuzzing reach them directly.
#ifndef QV_TRADING_H
#define QV_TRADING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"

namespace qvlib {

// The 8-bit text of the modify answer.
constexpr size_t kTradingModifyTextBytes = 50;

// Owns the texts for the length of one callback.
struct TradingMessages {
  std::vector<std::vector<QVWCHAR>> texts;  // each ends in a 0 unit
  std::vector<const QVWCHAR*> pointers;

  void Clear() {
    texts.clear();
    pointers.clear();
  }
  const QVWCHAR** Array() { return pointers.empty() ? nullptr : pointers.data(); }
  uint32_t Count() const { return static_cast<uint32_t>(pointers.size()); }
};

// Reads the list that starts with its uint16 count at offset: each message
// a uint16 byte length L and L bytes of UTF-16LE text, copied up to its
// first 0 unit or L / 2 units. Stops before the first message that the body
// does not hold whole.
QV_INTERNAL void DecodeTradingMessages(const uint8_t* body, uint32_t length, size_t offset,
                                       TradingMessages& out);

}  // namespace qvlib

#endif  // QV_TRADING_H
