// Random values from the operating system's cryptographically secure
// source: getrandom on Linux, BCryptGenRandom with the system-preferred
// generator on Windows, getentropy on other POSIX systems. There is no
// weaker fallback: when the source fails, no value is produced and the
// caller (a login builder) fails.
#ifndef QUORVEL_CLIENT_RANDOM_VALUES_H
#define QUORVEL_CLIENT_RANDOM_VALUES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"

namespace qvlib {

// Fills out[0 .. n) with secure random bytes. Returns false when the
// system's source fails; out is then all zero. Exported for the library's
// tests only; not part of the public API.
QV_INTERNAL bool FillSecureRandom(uint8_t* out, size_t n);

// Test seam: while set, FillSecureRandom takes its bytes from this function
// instead of the system's source (false from it is a failure of the source).
// Null restores the system's source. For the library's tests only.
typedef bool (*RandomSourceOverride)(uint8_t* out, size_t n);
QV_INTERNAL void SetRandomSourceOverrideForTests(RandomSourceOverride source);

// A fresh random 16-byte value. Returns false, with out all zero, when the
// secure source fails. Request builders use this rather than
// Helpers::GenerateRandomGuid, which cannot report the failure.
inline bool TryGenerateRandomGuid(_QVGUID& out) {
  return FillSecureRandom(out.bytes, sizeof(out.bytes));
}

}  // namespace qvlib

#endif  // QUORVEL_CLIENT_RANDOM_VALUES_H
