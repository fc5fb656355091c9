// Window handles and synchronous message sending for systems without them.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "qvplatform/Platform.h"

namespace {

struct SentMessage {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool done = false;
};

}  // namespace

struct HWND__ {
  WNDPROC proc = nullptr;
  void* userData = nullptr;
  std::thread::id owner;
  std::mutex mutex;
  std::condition_variable arrived;  // a message was queued, or quit
  std::condition_variable handled;  // a queued message was handled
  std::deque<SentMessage*> queue;
  int senders = 0;  // threads inside SendMessageW for this window
  bool quit = false;
  bool destroyed = false;
};

namespace {

// Handles every queued message; the lock is held on entry and on return.
void DrainLocked(HWND window, std::unique_lock<std::mutex>& lock) {
  while (!window->queue.empty()) {
    SentMessage* m = window->queue.front();
    window->queue.pop_front();
    lock.unlock();
    const LRESULT r = window->proc(window, m->msg, m->wParam, m->lParam);
    lock.lock();
    m->result = r;
    m->done = true;
    window->handled.notify_all();
  }
}

}  // namespace

LRESULT SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) return 0;
  if (std::this_thread::get_id() == window->owner) {
    return window->proc(window, msg, wParam, lParam);
  }
  SentMessage m{msg, wParam, lParam};
  std::unique_lock<std::mutex> lock(window->mutex);
  if (window->destroyed) return 0;
  ++window->senders;
  window->queue.push_back(&m);
  window->arrived.notify_all();
  window->handled.wait(lock, [&] { return m.done; });
  --window->senders;
  window->handled.notify_all();
  return m.result;
}

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (thread != GetCurrentThread()) return 0;
  // Within the normal scheduling class only: a lower nice value for a higher
  // priority. Without the privilege to raise it, the call fails and the
  // thread keeps its priority.
  if (priority > 2) priority = 2;
  if (priority < -2) priority = -2;
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -5 * priority) == 0 ? 1 : 0;
}

namespace qvplatform {

HWND CreateMessageWindow(WNDPROC proc) {
  HWND window = new HWND__;
  window->proc = proc;
  window->owner = std::this_thread::get_id();
  return window;
}

void DestroyMessageWindow(HWND window) {
  if (window == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(window->mutex);
    window->destroyed = true;
    // Senders still waiting get 0, as a destroyed window answers.
    for (SentMessage* m : window->queue) m->done = true;
    window->queue.clear();
    window->handled.notify_all();
    window->handled.wait(lock, [&] { return window->senders == 0; });
  }
  delete window;
}

void SetWindowUserData(HWND window, void* data) { window->userData = data; }
void* GetWindowUserData(HWND window) { return window->userData; }

bool IsWindowThread(HWND window) {
  return window != nullptr && std::this_thread::get_id() == window->owner;
}

void PumpSentMessages(HWND window) {
  if (!IsWindowThread(window)) return;
  std::unique_lock<std::mutex> lock(window->mutex);
  DrainLocked(window, lock);
}

bool WaitAndPump(HWND window, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(window->mutex);
  window->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return window->quit || !window->queue.empty(); });
  DrainLocked(window, lock);
  return !window->quit;
}

void PostQuit(HWND window) {
  std::unique_lock<std::mutex> lock(window->mutex);
  window->quit = true;
  window->arrived.notify_all();
}

}  // namespace qvplatform
