// Secure random bytes from the operating system.
#include "wire/RandomValues.h"

#include <atomic>

#if defined(_WIN32)
#include <bcrypt.h>
#elif defined(__linux__)
#include <sys/random.h>

#include <cerrno>
#else
#include <unistd.h>
#endif

using namespace qvlib;

namespace qvlib {

namespace {

std::atomic<RandomSourceOverride> g_sourceOverride{nullptr};

bool FillFromSystem(uint8_t* out, size_t n) {
#if defined(_WIN32)
  while (n > 0) {
    const ULONG chunk = n > 0x40000000 ? 0x40000000UL : static_cast<ULONG>(n);
    const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return false;
    out += chunk;
    n -= chunk;
  }
  return true;
#elif defined(__linux__)
  // Without GRND_NONBLOCK this waits, early in boot, until the kernel's pool
  // is initialised rather than return predictable bytes.
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
#else
  while (n > 0) {
    const size_t chunk = n > 256 ? 256 : n;  // getentropy's limit per call
    if (getentropy(out, chunk) != 0) return false;
    out += chunk;
    n -= chunk;
  }
  return true;
#endif
}

}  // namespace

bool FillSecureRandom(uint8_t* out, size_t n) {
  if (n == 0) return true;
  if (out == nullptr) return false;
  const RandomSourceOverride source = g_sourceOverride.load();
  if (source != nullptr ? source(out, n) : FillFromSystem(out, n)) return true;
  std::memset(out, 0, n);
  return false;
}

void SetRandomSourceOverrideForTests(RandomSourceOverride source) {
  g_sourceOverride.store(source);
}

}  // namespace qvlib

// Has no failure result: when the system's secure source fails it returns
// the all-zero value, never bytes from a weaker generator. The library's own
// builders use TryGenerateRandomGuid, which reports the failure.
_QVGUID Helpers::GenerateRandomGuid() {
  _QVGUID guid{};
  if (!TryGenerateRandomGuid(guid)) std::memset(guid.bytes, 0, sizeof(guid.bytes));
  return guid;
}
