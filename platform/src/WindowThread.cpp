#include "qvplatform/WindowThread.h"

#include <condition_variable>
#include <mutex>

namespace qvplatform {

namespace {
// Private message that runs a function on the window's thread.
const UINT kInvokeMessage = 0x8000 + 0x3F00;
}  // namespace

WindowThread::WindowThread(Handler handler) : handler_(std::move(handler)) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  thread_ = std::thread([&] {
    window_ = CreateMessageWindow(&WindowThread::Trampoline);
    SetWindowUserData(window_, this);
    {
      // Notified under the lock: the waiting constructor owns m and cv.
      std::lock_guard<std::mutex> lock(m);
      ready = true;
      cv.notify_all();
    }
    Run();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return ready; });
}

WindowThread::~WindowThread() {
  PostQuit(window_);
  thread_.join();
}

void WindowThread::Run() {
  while (WaitAndPump(window_, 50)) {
  }
  HWND w = window_;
  DestroyMessageWindow(w);
}

void WindowThread::Invoke(const std::function<void()>& fn) {
  SendMessageW(window_, kInvokeMessage, 0,
               reinterpret_cast<LPARAM>(const_cast<std::function<void()>*>(&fn)));
}

LRESULT WindowThread::Trampoline(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<WindowThread*>(GetWindowUserData(window));
  if (self == nullptr) return 0;
  if (msg == kInvokeMessage) {
    (*reinterpret_cast<std::function<void()>*>(lParam))();
    return 0;
  }
  return self->handler_ ? self->handler_(window, msg, wParam, lParam) : 0;
}

}  // namespace qvplatform
