#include "core/SessionTiming.h"

#include <chrono>

namespace qvlib {

int64_t SessionTiming::SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SessionTiming SessionTiming::Defaults() {
  SessionTiming t;
  t.nowSeconds = &SessionTiming::SteadySeconds;
  return t;
}

}  // namespace qvlib
