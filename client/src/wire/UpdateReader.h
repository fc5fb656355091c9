// The one bounded cursor of the decoders that read a body field by field
// (stream updates: quotes, trades, book entries; the checked path of tick
// histories). It only accepts numbers and fields that end inside the body:
// a variable-length number whose last present byte still announces another
// one is cut off, not a value, wherever it is read. Once a read fails,
// every later read fails too.
#ifndef QV_UPDATE_READER_H
#define QV_UPDATE_READER_H

#include <cstdint>

#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

namespace qvlib {

class UpdateReader {
 public:
  UpdateReader(const uint8_t* data, uint32_t length) : start_(data), pos_(data), left_(length) {}
  bool ok() const { return ok_; }
  uint32_t used() const { return static_cast<uint32_t>(pos_ - start_); }

  bool VarUInt32(uint32_t& value) {
    if (!ok_) return false;
    return Take(DecodeVarUInt32(pos_, left_, value));
  }
  bool VarUInt64(uint64_t& value) {
    if (!ok_) return false;
    return Take(DecodeVarUInt64(pos_, left_, value));
  }
  bool VarInt64(int64_t& value) {
    if (!ok_) return false;
    return Take(DecodeVarInt64(pos_, left_, value));
  }
  bool Byte(uint8_t& value) {
    if (!ok_ || left_ < 1) return ok_ = false;
    value = *pos_;
    ++pos_;
    --left_;
    return true;
  }
  bool LE32(uint32_t& value) {
    if (!ok_ || left_ < 4) return ok_ = false;
    value = LoadU32(pos_);
    pos_ += 4;
    left_ -= 4;
    return true;
  }
  const uint8_t* Bytes(uint32_t n) {
    if (!ok_ || left_ < n) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = pos_;
    pos_ += n;
    left_ -= n;
    return p;
  }
  // A field of a form of its own: decode(bytes, available, value) returns
  // the bytes it took, 0 when the field is not whole.
  template <typename T, typename Decode>
  bool Field(Decode decode, T& value) {
    if (!ok_) return false;
    const uint32_t n = decode(pos_, left_, value);
    if (n == 0 || n > left_) return ok_ = false;
    pos_ += n;
    left_ -= n;
    return true;
  }

 private:
  bool Take(uint32_t n) {
    if (n == 0 || (pos_[n - 1] & 0x80) != 0) return ok_ = false;
    pos_ += n;
    left_ -= n;
    return true;
  }

  const uint8_t* start_;
  const uint8_t* pos_;
  uint32_t left_;
  bool ok_ = true;
};

// A field of an update: the fresh value when the update's mask has its bit,
// else the value kept from the updates before. The merges pick every value
// first and then store them field by field: a wide load of what narrower
// stores have just written (a field read back from the cache, a struct
// copied whole) would stall.
template <typename T>
T Pick(uint8_t mask, uint8_t bit, const T& fresh, const T& kept) {
  return (mask & bit) != 0 ? fresh : kept;
}

}  // namespace qvlib

#endif  // QV_UPDATE_READER_H
