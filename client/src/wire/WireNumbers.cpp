// The exported price helper; the decoders themselves are inline in
// WireNumbers.h.
#include "wire/WireNumbers.h"

using namespace qvlib;

uint8_t Helpers::SorvantaPrecisionToQVPrecision(uint8_t precisionCode) {
  return PrecisionCodeToDecimals(precisionCode);
}
