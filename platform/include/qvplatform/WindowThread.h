// A window with a message loop on a thread of its own, for tests and
// examples that run a session in window mode.
#ifndef QVPLATFORM_WINDOW_THREAD_H
#define QVPLATFORM_WINDOW_THREAD_H

#include <functional>
#include <thread>

#include "qvplatform/Platform.h"

namespace qvplatform {

class QVPLATFORM_API WindowThread {
 public:
  // Handler for every message the window receives, run on its thread.
  using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

  explicit WindowThread(Handler handler);
  ~WindowThread();
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  HWND Window() const { return window_; }
  std::thread::id ThreadId() const { return thread_.get_id(); }

  // Runs fn on the window's thread and returns when it is done.
  void Invoke(const std::function<void()>& fn);

 private:
  static LRESULT Trampoline(HWND, UINT, WPARAM, LPARAM);
  void Run();

  Handler handler_;
  HWND window_ = nullptr;
  std::thread thread_;
};

}  // namespace qvplatform

#endif  // QVPLATFORM_WINDOW_THREAD_H
