// The periods and the clock a session's threads run by. Production sessions
// use the defaults; tests give shorter periods and a clock of their own.
#ifndef QV_SESSION_TIMING_H
#define QV_SESSION_TIMING_H

#include <cstdint>
#include <functional>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"

namespace qvlib {

struct QV_INTERNAL SessionTiming {
  // Whole seconds of a clock that only moves forward. The default is the
  // system's steady clock, so a change of the wall clock neither expires nor
  // extends anything.
  std::function<int64_t()> nowSeconds;
  uint32_t watchdogStepMs = 1000;  // real length of one watchdog step (one second of its count)
  uint32_t sendPassMs = 250;       // pause before each pass of the send thread
  uint32_t timeoutScanMs = 100;    // pause of the time-out thread when nothing expired
  uint32_t resolveRetryMs = 500;   // pause between failed name resolutions
  uint32_t connectRetryMs = 1000;  // pause after a failed round of connects
  uint32_t queueIdleMs = 50;       // longest wait of the stream queue when it is empty
  // 0: blocking reads and writes, woken by a shutdown of the socket. Else the
  // socket is non-blocking and reads and writes wait in polls of this length,
  // for systems where a shutdown does not wake a blocked call.
  uint32_t socketPollMs = kDefaultSocketPollMs;
  // Runs on the resolving thread before each resolution of the host name;
  // tests hold a resolution there. Empty in production.
  std::function<void()> beforeResolve;
  // Runs on the writing thread with the id of each request from the table
  // that has been let through, just before it is written; tests build a
  // login there. Empty in production.
  std::function<void(uint64_t requestId)> beforeRequestWrite;

#ifdef _WIN32
  static constexpr uint32_t kDefaultSocketPollMs = 100;
#else
  static constexpr uint32_t kDefaultSocketPollMs = 0;
#endif

  static int64_t SteadySeconds();
  static SessionTiming Defaults();
};

}  // namespace qvlib

#endif  // QV_SESSION_TIMING_H
