// Window handles and synchronous message sending for systems without them.
//
// A window handle is a key into one process-wide table, as the system's own
// handles are: a handle whose window was destroyed is simply not found, so
// sending to it or asking about it is harmless.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "qvplatform/Platform.h"

namespace {

struct SentMessage {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool done = false;
};

struct Window {
  WNDPROC proc = nullptr;
  void* userData = nullptr;
  std::thread::id owner;
  std::mutex mutex;
  std::condition_variable arrived;  // a message was queued, or quit
  std::condition_variable handled;  // a queued message was handled
  std::deque<SentMessage*> queue;
  bool quit = false;
  bool destroyed = false;
};

struct WindowTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
  uintptr_t next = 0x1000;
};

WindowTable& Table() {
  static WindowTable* table = new WindowTable;
  return *table;
}

std::shared_ptr<Window> Find(HWND handle) {
  if (handle == nullptr) return nullptr;
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.windows.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.windows.end() ? nullptr : it->second;
}

// Handles every queued message; the lock is held on entry and on return.
void DrainLocked(HWND handle, Window& w, std::unique_lock<std::mutex>& lock) {
  while (!w.queue.empty()) {
    SentMessage* m = w.queue.front();
    w.queue.pop_front();
    lock.unlock();
    const LRESULT r = w.proc(handle, m->msg, m->wParam, m->lParam);
    lock.lock();
    m->result = r;
    m->done = true;
    w.handled.notify_all();
  }
}

}  // namespace

LRESULT SendMessageW(HWND handle, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Window> w = Find(handle);
  if (!w) return 0;
  if (std::this_thread::get_id() == w->owner) return w->proc(handle, msg, wParam, lParam);
  SentMessage m{msg, wParam, lParam};
  std::unique_lock<std::mutex> lock(w->mutex);
  if (w->destroyed) return 0;
  w->queue.push_back(&m);
  w->arrived.notify_all();
  w->handled.wait(lock, [&] { return m.done; });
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
  auto w = std::make_shared<Window>();
  w->proc = proc;
  w->owner = std::this_thread::get_id();
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const uintptr_t key = t.next++;
  t.windows.emplace(key, std::move(w));
  return reinterpret_cast<HWND>(key);
}

void DestroyMessageWindow(HWND handle) {
  std::shared_ptr<Window> w;
  {
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.windows.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.windows.end()) return;
    w = std::move(it->second);
    t.windows.erase(it);
  }
  std::unique_lock<std::mutex> lock(w->mutex);
  w->destroyed = true;
  // Senders still waiting get 0, as a destroyed window answers.
  for (SentMessage* m : w->queue) m->done = true;
  w->queue.clear();
  w->handled.notify_all();
}

void SetWindowUserData(HWND handle, void* data) {
  if (std::shared_ptr<Window> w = Find(handle)) w->userData = data;
}

void* GetWindowUserData(HWND handle) {
  std::shared_ptr<Window> w = Find(handle);
  return w ? w->userData : nullptr;
}

bool IsWindowThread(HWND handle) {
  std::shared_ptr<Window> w = Find(handle);
  return w && std::this_thread::get_id() == w->owner;
}

void PumpSentMessages(HWND handle) {
  std::shared_ptr<Window> w = Find(handle);
  if (!w || std::this_thread::get_id() != w->owner) return;
  std::unique_lock<std::mutex> lock(w->mutex);
  DrainLocked(handle, *w, lock);
}

bool WaitAndPump(HWND handle, uint32_t timeoutMs) {
  std::shared_ptr<Window> w = Find(handle);
  if (!w) return false;
  std::unique_lock<std::mutex> lock(w->mutex);
  w->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return w->quit || !w->queue.empty(); });
  DrainLocked(handle, *w, lock);
  return !w->quit;
}

void PostQuit(HWND handle) {
  std::shared_ptr<Window> w = Find(handle);
  if (!w) return;
  std::unique_lock<std::mutex> lock(w->mutex);
  w->quit = true;
  w->arrived.notify_all();
}

}  // namespace qvplatform
