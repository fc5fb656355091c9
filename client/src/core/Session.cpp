#include "core/Session.h"

#include <qvbuild/BuildSecrets.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstring>
#include <unordered_map>

#include "core/Registries.h"
#include "core/SessionKeys.h"
#include "families/books/BookSubscriptions.h"
#include "net/ServerConnection.h"
#include "requests/Requests.h"
#include "streams/AlertsSubscriptions.h"
#include "streams/StreamQueue.h"
#include "streams/StreamSubscriptions.h"

using namespace qvlib;

namespace qvlib {

// The parts of a session that its exported declaration does not show.
class QV_INTERNAL SessionInternals {
 public:
  explicit SessionInternals(const SessionTiming& t) : timing(t) {}

  SessionTiming timing;
  mutable boost::mutex idMutex;
  _QVGUID apiUserId{};
  SessionKeys keys;
  // Guards the time-zone name.
  mutable boost::mutex zoneMutex;
  std::string timeZone;
};

namespace {

thread_local const SessionDeliveryScope* t_deliveryTop = nullptr;

// Every constructed Session by handle, with the number of exports inside a
// call on it. Lives as long as the process: sessions made before QVInitAPI
// or after QVShutdownAPI are listed too.
struct LiveSessions {
  struct Entry {
    Session* session = nullptr;
    uint32_t calls = 0;
    bool closing = false;  // being destroyed: only its events get through
    bool closed = false;   // nothing gets through
  };
  boost::mutex mutex;
  boost::condition_variable callEnded;
  std::unordered_map<uint64_t, Entry> entries;
  uint64_t nextHandle = 1;

  static LiveSessions& Get() {
    static LiveSessions* instance = new LiveSessions();
    return *instance;
  }
};

}  // namespace

SessionCall::SessionCall(uint64_t handle, bool forEvent) : session_(nullptr) {
  if (handle == 0) return;
  LiveSessions& live = LiveSessions::Get();
  boost::lock_guard<boost::mutex> lock(live.mutex);
  const auto it = live.entries.find(handle);
  if (it == live.entries.end() || it->second.closed) return;
  if (it->second.closing && !forEvent) return;
  ++it->second.calls;
  session_ = it->second.session;
}

SessionCall::~SessionCall() {
  if (session_ == nullptr) return;
  LiveSessions& live = LiveSessions::Get();
  bool wake = false;
  {
    boost::lock_guard<boost::mutex> lock(live.mutex);
    const auto it = live.entries.find(session_->GetHandle());
    if (it != live.entries.end() && --it->second.calls == 0) wake = it->second.closed;
  }
  if (wake) live.callEnded.notify_all();
}

Session* SessionFromHandle(uint64_t handle) {
  LiveSessions& live = LiveSessions::Get();
  boost::lock_guard<boost::mutex> lock(live.mutex);
  const auto it = live.entries.find(handle);
  return it == live.entries.end() || it->second.closing || it->second.closed ? nullptr
                                                                             : it->second.session;
}

size_t LiveSessionCount() {
  LiveSessions& live = LiveSessions::Get();
  boost::lock_guard<boost::mutex> lock(live.mutex);
  return live.entries.size();
}

}  // namespace qvlib

bool Session::BeginClose() {
  LiveSessions& live = LiveSessions::Get();
  boost::lock_guard<boost::mutex> lock(live.mutex);
  const auto it = live.entries.find(handle_);
  if (it == live.entries.end() || it->second.closing || it->second.closed) return false;
  it->second.closing = true;
  return true;
}

void Session::CloseHandle() {
  LiveSessions& live = LiveSessions::Get();
  boost::lock_guard<boost::mutex> lock(live.mutex);
  const auto it = live.entries.find(handle_);
  if (it != live.entries.end()) it->second.closed = true;
}

void Session::WaitForCalls() {
  LiveSessions& live = LiveSessions::Get();
  boost::unique_lock<boost::mutex> lock(live.mutex);
  live.callEnded.wait(lock, [&] {
    const auto it = live.entries.find(handle_);
    return it == live.entries.end() || it->second.calls == 0;
  });
}

namespace qvlib {

SessionDeliveryScope::SessionDeliveryScope(const Session* session)
    : session_(session), previous_(t_deliveryTop) {
  t_deliveryTop = this;
}

SessionDeliveryScope::~SessionDeliveryScope() { t_deliveryTop = previous_; }

bool SessionDeliveryScope::IsDeliveringAny() { return t_deliveryTop != nullptr; }
const Session* SessionDeliveryScope::Current() {
  return t_deliveryTop != nullptr ? t_deliveryTop->session_ : nullptr;
}

bool SessionDeliveryScope::IsDelivering(const Session* session) {
  for (const SessionDeliveryScope* s = t_deliveryTop; s != nullptr; s = s->previous_) {
    if (s->session_ == session) return true;
  }
  return false;
}

}  // namespace qvlib

Session::Session(uint32_t timeout) : Session(timeout, SessionTiming::Defaults()) {}

Session::Session(uint32_t timeout, const SessionTiming& timing)
    : timeout_(timeout), internals_(new SessionInternals(timing)) {
  if (!internals_->timing.nowSeconds) internals_->timing.nowSeconds = &SessionTiming::SteadySeconds;
  LiveSessions& live = LiveSessions::Get();
  {
    boost::lock_guard<boost::mutex> lock(live.mutex);
    handle_ = live.nextHandle++;
  }
  bookSubscriptions_ = new BookSubscriptions(this);
  requests_ = new Requests(this);
  connection_ = new ServerConnection(this);
  streamSubscriptions_ = new StreamSubscriptions(this);
  alertsSubscriptions_ = new AlertsSubscriptions(this);
  streamQueue_ = new StreamQueue(this);
  // Listed once whole: a lookup never finds a session still being built.
  boost::lock_guard<boost::mutex> lock(live.mutex);
  live.entries[handle_].session = this;
}

Session::~Session() {
  // No export may still be inside a call on this session when its parts go.
  CloseHandle();
  WaitForCalls();
  // A session still running is stopped, and threads that a stop from inside
  // a callback left to end by themselves are joined.
  Shutdown();
  // The request table first: its threads write through the connection and
  // raise events of this session.
  delete requests_;
  requests_ = nullptr;
  delete streamQueue_;
  delete streamSubscriptions_;
  delete alertsSubscriptions_;
  delete connection_;
  delete bookSubscriptions_;
  delete internals_;
  internals_ = nullptr;
  bool last;
  {
    LiveSessions& live = LiveSessions::Get();
    boost::lock_guard<boost::mutex> lock(live.mutex);
    live.entries.erase(handle_);
    last = live.entries.empty();
  }
  // The registries that QVShutdownAPI put aside while sessions still ran
  // can go once no session thread is left to read them.
  if (last) ReleaseRetiredRegistries();
}

ServerConnection* Session::GetServerConnection() { return connection_; }

const SessionTiming& Session::GetTiming() const { return internals_->timing; }

uint64_t Session::NextRequestId() { return nextRequestId_.fetch_add(1); }

void Session::GetAPIUserId(uint8_t out[16]) const {
  boost::lock_guard<boost::mutex> lock(internals_->idMutex);
  std::memcpy(out, internals_->apiUserId.bytes, 16);
}

SessionKey Session::GetKey() const { return internals_->keys.Key(); }

void Session::SetKey(const uint8_t* key, size_t size) { internals_->keys.Set(key, size); }

SessionKey Session::GetPendingKey() const { return internals_->keys.Pending(); }

void Session::SetPendingKey(const uint8_t* key, size_t size) {
  internals_->keys.SetPending(key, size);
}

void Session::ResetKey() { internals_->keys.Reset(); }

SessionKeys& Session::Keys() { return internals_->keys; }

bool Session::OwnKeyInForce() const { return internals_->keys.Usable(); }

bool Session::IsOwnKey(const SessionKey& key) {
  if (key.empty()) return false;
  uint8_t initial[16];
  qvbuild::InitialKey(initial);
  const bool same =
      key.size == sizeof initial && std::memcmp(key.data(), initial, sizeof initial) == 0;
  std::memset(initial, 0, sizeof initial);
  return !same;
}

std::string Session::GetTimeZone() const {
  boost::lock_guard<boost::mutex> lock(internals_->zoneMutex);
  return internals_->timeZone;
}

void Session::SetTimeZone(const std::string& name) {
  boost::lock_guard<boost::mutex> lock(internals_->zoneMutex);
  internals_->timeZone = name;
}

void Session::SetUserId(const _QVGUID* id) {
  {
    boost::lock_guard<boost::mutex> lock(internals_->idMutex);
    if (id != nullptr) std::memcpy(internals_->apiUserId.bytes, id->bytes, 16);
  }
  loginFlags_.store(0);
  inFlightLimit_.store(2);
}

bool Session::Init(const char* primaryHost, const char* backupHost, uint32_t port,
                   const char* timeZone, QVSessionStatusCallback statusCallback,
                   bool useStreamQueue) {
  (void)backupHost;  // accepted, never used: the connection goes to the primary host
  // A start while the previous one still runs would leave two network threads.
  if (!connection_->WaitUntilStopped()) return false;
  statusCallback_.store(statusCallback);
  useStreamQueue_.store(useStreamQueue);
  SetTimeZone(timeZone != nullptr ? timeZone : "");
  if (useStreamQueue) streamQueue_->Start();
  return connection_->Start(primaryHost != nullptr ? primaryHost : "", port);
}

void Session::Shutdown() {
  connection_->Stop();
  if (useStreamQueue_.load()) streamQueue_->Stop();
}

bool Session::CallerIsInsideSession() const {
  if (SessionDeliveryScope::IsDelivering(this)) return true;
  return connection_->IsOwnThread() || requests_->IsOwnThread() || streamQueue_->IsOwnThread();
}

namespace qvlib {

void ResetForNewConnection(Session* session) {
  session->GetRequests()->Reset();
  session->GetBookSubscriptions()->Reset();
}

}  // namespace qvlib
