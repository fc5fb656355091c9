// Joining a worker thread of a session without waiting for a delivery that
// needs the calling thread.
#ifndef QV_THREAD_JOIN_H
#define QV_THREAD_JOIN_H

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "QuorvelServerAPI.h"
#include "qvplatform/Platform.h"

namespace qvlib {

// Joins the thread. On the window's own thread it keeps handling the messages
// that the thread sends to the window meanwhile, so a worker waiting in
// SendMessageW can finish. A thread never joins itself: it is left to end.
inline void JoinSessionThread(boost::thread& thread, HWND window) {
  try {
    if (!thread.joinable()) return;
    if (thread.get_id() == boost::this_thread::get_id()) return;
    if (window != nullptr && qvplatform::IsWindowThread(window)) {
      while (!thread.try_join_for(boost::chrono::milliseconds(2))) {
        qvplatform::PumpSentMessages(window);
      }
    } else {
      thread.join();
    }
  } catch (...) {
  }
}

// Sleeps up to ms milliseconds, in short steps, while keepGoing() is true.
template <typename Pred>
inline void SleepWhile(uint32_t ms, Pred keepGoing) {
  const uint32_t step = 50;
  while (ms > 0 && keepGoing()) {
    const uint32_t d = ms < step ? ms : step;
    boost::this_thread::sleep_for(boost::chrono::milliseconds(d));
    ms -= d;
  }
}

}  // namespace qvlib

#endif  // QV_THREAD_JOIN_H
