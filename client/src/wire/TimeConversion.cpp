// The exported time conversions; the arithmetic is inline in
// TimeConversion.h.
#include "wire/TimeConversion.h"

using namespace qvlib;

_QVTIME Helpers::EpochMicrosToQVTime(uint64_t epochMicros) {
  return EpochMicrosToTime(epochMicros);
}

uint64_t Helpers::QVTimeToEpochMicros(const _QVTIME& time) { return TimeToEpochMicros(time); }
