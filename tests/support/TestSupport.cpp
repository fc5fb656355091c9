/*
 * Records what the library's callbacks report and runs sessions against a server on the local
 * machine. The callbacks write to one Recorder, which stores each event under its mutex and then
 * wakes the threads waiting for a count. ApiTest brackets a test: SetUp clears the recorder before
 * the API starts, MakeSession and Start open sessions, and TearDown destroys those still listed
 * before it shuts the API down. Records pile up until the next Reset, so counts run over the whole
 * test.
 */
#include "support/TestSupport.h"

#include <cstring>

using namespace qvlib;

namespace qvtest {

// Shared by all sessions with manual timing and kept from test to test, so a test that needs a
// known time sets it first.
std::atomic<int64_t> ManualClock::now_{1000};
thread_local int Recorder::windowDepth = 0;

// The last call after the deadline catches a condition that came true during the final sleep, and
// checks once even with a zero timeout.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

SessionTiming FastTiming(bool manualClock) {
  SessionTiming t = SessionTiming::Defaults();
  if (manualClock) t.nowSeconds = &ManualClock::Now;
  t.watchdogStepMs = 10;
  t.sendPassMs = 20;
  t.timeoutScanMs = 5;
  t.resolveRetryMs = 20;
  t.connectRetryMs = 50;
  t.queueIdleMs = 10;
  return t;
}

// Never deleted, so a callback arriving during process exit still finds a live object.
Recorder& Recorder::Get() {
  static Recorder* r = new Recorder;
  return *r;
}

void Recorder::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_.clear();
  times_.clear();
  admins_.clear();
  statusHook_.reset();
}

void Recorder::SetStatusHook(std::function<void(uint64_t, uint32_t)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hook) {
    // Held by shared pointer so that OnStatus can keep the hook alive while it runs, even if it is
    // replaced meanwhile.
    statusHook_ = std::make_shared<std::function<void(uint64_t, uint32_t)>>(std::move(hook));
  } else {
    statusHook_.reset();
  }
}

void Recorder::OnStatus(uint64_t session, QVSessionStatusType status) {
  Recorder& r = Get();
  std::shared_ptr<std::function<void(uint64_t, uint32_t)>> hook;
  {
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.statuses_.push_back(StatusEvent{session, static_cast<uint32_t>(status),
                                      std::this_thread::get_id(), windowDepth});
    hook = r.statusHook_;
  }
  r.changed_.notify_all();
  // Runs without the mutex, so a hook may read the recorder or block. Waiters are already awake by
  // then and may go on before the hook ends.
  if (hook) (*hook)(session, static_cast<uint32_t>(status));
}

void Recorder::OnServerTime(_QVTIME* time) {
  Recorder& r = Get();
  {
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.times_.push_back(*time);
  }
  r.changed_.notify_all();
}

void Recorder::OnAdminMessage(const QVWCHAR* text, const char* text8, bool flag) {
  Recorder& r = Get();
  {
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.admins_.push_back(
        Admin{QVWSTRING(text), std::string(text8), flag, std::this_thread::get_id()});
  }
  r.changed_.notify_all();
}

std::vector<StatusEvent> Recorder::Statuses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

std::vector<uint32_t> Recorder::StatusValues(uint64_t session) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> v;
  for (const auto& e : statuses_) {
    if (e.session == session) v.push_back(e.status);
  }
  return v;
}

std::vector<_QVTIME> Recorder::ServerTimes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return times_;
}

std::vector<Recorder::Admin> Recorder::Admins() {
  std::lock_guard<std::mutex> lock(mutex_);
  return admins_;
}

// Counts from the last Reset: a test that has seen one status and expects two more passes 3.
bool Recorder::WaitForStatusCount(uint64_t session, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& e : statuses_) c += e.session == session ? 1 : 0;
    return c >= n;
  });
}

// The times carry no session, so those of all sessions count together.
bool Recorder::WaitForServerTimes(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
}

void ApiTest::SetUp() {
  Recorder::Get().Reset();
  ASSERT_TRUE(QVInitAPI());
}

void ApiTest::TearDown() {
  for (uint64_t s : sessions_) QVDestroySession(s);
  sessions_.clear();
  QVShutdownAPI();
  Recorder::Get().Reset();
}

uint64_t ApiTest::MakeSession(uint32_t timeoutMs, const SessionTiming& timing) {
  uint64_t h = HandleFromSession(SessionAccess::Create(timeoutMs, timing));
  sessions_.push_back(h);
  return h;
}

bool ApiTest::Start(uint64_t session, uint16_t port, bool useQueue) {
  // Set before the session starts, so that nothing delivered early is missed.
  QVSetServerTimeUpdateCallback(session, &Recorder::OnServerTime);
  QVSetAdminMessageCallback(session, &Recorder::OnAdminMessage);
  return QVInitSession(session, "127.0.0.1", "", port, "America/New_York", &Recorder::OnStatus,
                       useQueue);
}

// Taken off the list first, so that TearDown does not destroy the session a second time.
void ApiTest::Destroy(uint64_t session) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (*it == session) {
      sessions_.erase(it);
      break;
    }
  }
  QVDestroySession(session);
}

int Connection(qvsim::Server& server, int n) {
  server.WaitForConnections(n, std::chrono::milliseconds(5000));
  return server.LatestConnection();
}

qvsim::Bytes U64Body(uint64_t v) {
  qvsim::Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// The body is 2000 UTF-16 units in 4000 bytes, 500 bytes of 8-bit text and the flag at offset
// 4500. Longer texts are cut, and one that fills its field has no terminator.
qvsim::Bytes AdminBody(const std::u16string& wide, const std::string& text8, bool flag) {
  qvsim::Bytes b(4501, 0);
  for (size_t i = 0; i < wide.size() && i < 2000; ++i) {
    b[2 * i] = static_cast<uint8_t>(wide[i]);
    b[2 * i + 1] = static_cast<uint8_t>(wide[i] >> 8);
  }
  std::memcpy(b.data() + 4000, text8.data(), std::min<size_t>(text8.size(), 500));
  b[4500] = flag ? 1 : 0;
  return b;
}

}  // namespace qvtest
