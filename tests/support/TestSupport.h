// Shared pieces of the client library's tests: the API fixture, a recorder
// for the per-session callbacks (plain function pointers without user data),
// a clock tests can move, and sessions started against the simulated server.
#ifndef QV_TEST_SUPPORT_H
#define QV_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "core/SessionTiming.h"
#include "qvsim/SimServer.h"

namespace qvtest {

using namespace std::chrono_literals;

// Waits until pred() holds, polling; false after the timeout.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A clock of whole seconds that tests move by hand.
class ManualClock {
 public:
  static void Set(int64_t seconds) { now_.store(seconds); }
  static void Advance(int64_t seconds) { now_.fetch_add(seconds); }
  static int64_t Now() { return now_.load(); }

 private:
  static std::atomic<int64_t> now_;
};

// Short periods for tests; the clock is the steady one unless asked.
qvlib::SessionTiming FastTiming(bool manualClock = false);

// Everything the callbacks of any session reported, in order.
struct StatusEvent {
  uint64_t session;
  uint32_t status;
  std::thread::id thread;
  int depth;  // nesting of window-procedure calls when it ran (0 outside)
};

class Recorder {
 public:
  static Recorder& Get();
  void Reset();

  static void OnStatus(uint64_t session, QVSessionStatusType status);
  static void OnServerTime(_QVTIME* time);
  static void OnAdminMessage(const QVWCHAR* text, const char* text8, bool flag);

  std::vector<StatusEvent> Statuses();
  std::vector<uint32_t> StatusValues(uint64_t session);
  std::vector<_QVTIME> ServerTimes();
  struct Admin {
    QVWSTRING text;
    std::string text8;
    bool flag;
    std::thread::id thread;
  };
  std::vector<Admin> Admins();

  bool WaitForStatusCount(uint64_t session, size_t n,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool WaitForServerTimes(size_t n,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // Called with each status as it is recorded, on the delivering thread.
  void SetStatusHook(std::function<void(uint64_t, uint32_t)> hook);
  // Window-procedure nesting on the current thread (kept by the tests' window).
  static thread_local int windowDepth;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<std::function<void(uint64_t, uint32_t)>> statusHook_;
  std::vector<StatusEvent> statuses_;
  std::vector<_QVTIME> times_;
  std::vector<Admin> admins_;
};

// Initialises the API for each test and shuts it down after; resets the
// recorder.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A session with the given inactivity time-out and timing, registered for
  // destruction at the end of the test.
  uint64_t MakeSession(uint32_t timeoutMs = 30000,
                       const qvlib::SessionTiming& timing = FastTiming());
  // Starts a session (direct delivery) against the simulated server.
  bool Start(uint64_t session, uint16_t port, bool useQueue = false);
  void Destroy(uint64_t session);
  Session* SessionOf(uint64_t handle) { return qvlib::SessionFromHandle(handle); }

  std::vector<uint64_t> sessions_;
};

// The newest connection of the server, once it has accepted at least n (the
// client may see its connect before the server's accept has been recorded).
int Connection(qvsim::Server& server, int n = 1);

// Little-endian builders for message bodies in tests.
qvsim::Bytes U64Body(uint64_t v);
qvsim::Bytes AdminBody(const std::u16string& wide, const std::string& text8, bool flag);

}  // namespace qvtest

#endif  // QV_TEST_SUPPORT_H
