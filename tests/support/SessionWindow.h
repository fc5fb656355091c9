// The application's window of window-mode tests: a window on a thread of
// its own whose procedure routes the session's message to the library.
#ifndef QV_TEST_SESSION_WINDOW_H
#define QV_TEST_SESSION_WINDOW_H

#include <atomic>
#include <functional>
#include <thread>

#include "QuorvelServerAPI.h"
#include "qvplatform/WindowThread.h"
#include "support/TestSupport.h"

namespace qvtest {

constexpr UINT kSessionMessage = 0x8000 + 42;

// The application's window: routes the session's message to the library.
class SessionWindow {
 public:
  explicit SessionWindow(bool route = true)
      : window_([this, route](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
          if (msg == kSessionMessage) {
            ++received_;
            if (route) {
              ++Recorder::windowDepth;
              QVRedirectPumpMessage(session_.load(), w, static_cast<uint64_t>(l));
              --Recorder::windowDepth;
            }
          }
          return 0;
        }) {}
  void SetSession(uint64_t s) { session_.store(s); }
  HWND Window() const { return window_.Window(); }
  std::thread::id ThreadId() const { return window_.ThreadId(); }
  void Invoke(const std::function<void()>& fn) { window_.Invoke(fn); }
  int Received() const { return received_.load(); }

 private:
  std::atomic<uint64_t> session_{0};
  std::atomic<int> received_{0};
  qvplatform::WindowThread window_;
};

}  // namespace qvtest

#endif  // QV_TEST_SESSION_WINDOW_H
