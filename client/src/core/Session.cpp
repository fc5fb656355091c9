#include "core/Session.h"

#include <qvbuild/BuildSecrets.h>

#include <boost/thread/condition_variable.hpp>
#include <cstring>
#include <unordered_map>

#include "base/AnnotatedMutex.h"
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
  uint64_t handle = 0;
  mutable AnnotatedMutex idMutex;
  _QVGUID apiUserId QV_GUARDED_BY(idMutex){};
  SessionKeys keys;
  // Guards the time-zone name.
  mutable AnnotatedMutex zoneMutex;
  std::string timeZone QV_GUARDED_BY(zoneMutex);
};

namespace {

thread_local const SessionDeliveryScope* t_deliveryTop = nullptr;

// The timing that SessionAccess::Create hands to the constructor it calls on
// this thread; null for every other construction, which takes the defaults.
thread_local const SessionTiming* t_creationTiming = nullptr;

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
  AnnotatedMutex mutex;
  boost::condition_variable callEnded;
  std::unordered_map<uint64_t, Entry> entries QV_GUARDED_BY(mutex);
  uint64_t nextHandle QV_GUARDED_BY(mutex) = 1;

  static LiveSessions& Get() {
    static LiveSessions* instance = new LiveSessions();
    return *instance;
  }
};

}  // namespace

SessionCall::SessionCall(uint64_t handle, bool forEvent) : session_(nullptr) {
  if (handle == 0) return;
  LiveSessions& live = LiveSessions::Get();
  AnnotatedLockGuard<AnnotatedMutex> lock(live.mutex);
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
    AnnotatedLockGuard<AnnotatedMutex> lock(live.mutex);
    const auto it = live.entries.find(SessionAccess::GetHandle(*session_));
    if (it != live.entries.end() && --it->second.calls == 0) wake = it->second.closed;
  }
  if (wake) live.callEnded.notify_all();
}

Session* SessionFromHandle(uint64_t handle) {
  LiveSessions& live = LiveSessions::Get();
  AnnotatedLockGuard<AnnotatedMutex> lock(live.mutex);
  const auto it = live.entries.find(handle);
  return it == live.entries.end() || it->second.closing || it->second.closed ? nullptr
                                                                             : it->second.session;
}

size_t LiveSessionCount() {
  LiveSessions& live = LiveSessions::Get();
  AnnotatedLockGuard<AnnotatedMutex> lock(live.mutex);
  return live.entries.size();
}

bool SessionAccess::BeginClose(Session& session) {
  LiveSessions& live = LiveSessions::Get();
  AnnotatedLockGuard<AnnotatedMutex> lock(live.mutex);
  const auto it = live.entries.find(GetHandle(session));
  if (it == live.entries.end() || it->second.closing || it->second.closed) return false;
  it->second.closing = true;
  return true;
}

void SessionAccess::CloseHandle(Session& session) {
  LiveSessions& live = LiveSessions::Get();
  AnnotatedLockGuard<AnnotatedMutex> lock(live.mutex);
  const auto it = live.entries.find(GetHandle(session));
  if (it != live.entries.end()) it->second.closed = true;
}

void SessionAccess::WaitForCalls(Session& session) {
  const uint64_t handle = GetHandle(session);
  LiveSessions& live = LiveSessions::Get();
  AnnotatedUniqueLock<AnnotatedMutex> lock(live.mutex);
  live.callEnded.wait(lock.native(), [&]() QV_REQUIRES(live.mutex) {
    const auto it = live.entries.find(handle);
    return it == live.entries.end() || it->second.calls == 0;
  });
}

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

Session* SessionAccess::Create(uint32_t timeout, const SessionTiming& timing) {
  struct Hand {
    explicit Hand(const SessionTiming& t) { t_creationTiming = &t; }
    ~Hand() { t_creationTiming = nullptr; }
  } hand(timing);
  return new Session(timeout);
}

}  // namespace qvlib

Session::Session(uint32_t timeout)
    : timeout_(timeout),
      internals_(new SessionInternals(t_creationTiming != nullptr ? *t_creationTiming
                                                                  : SessionTiming::Defaults())) {
  // Taken by this construction only: the parts made below may make sessions
  // of their own.
  t_creationTiming = nullptr;
  if (!internals_->timing.nowSeconds) internals_->timing.nowSeconds = &SessionTiming::SteadySeconds;
  LiveSessions& live = LiveSessions::Get();
  uint64_t handle;
  {
    AnnotatedLockGuard<AnnotatedMutex> lock(live.mutex);
    handle = live.nextHandle++;
  }
  internals_->handle = handle;
  bookSubscriptions_ = new BookSubscriptions(this);
  requests_ = new Requests(this);
  connection_ = new ServerConnection(this);
  streamSubscriptions_ = new StreamSubscriptions(this);
  alertsSubscriptions_ = new AlertsSubscriptions(this);
  streamQueue_ = new StreamQueue(this);
  // Listed once whole: a lookup never finds a session still being built.
  AnnotatedLockGuard<AnnotatedMutex> lock(live.mutex);
  live.entries[handle].session = this;
}

Session::~Session() {
  // No export may still be inside a call on this session when its parts go.
  SessionAccess::CloseHandle(*this);
  SessionAccess::WaitForCalls(*this);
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
  const uint64_t handle = internals_->handle;
  delete internals_;
  internals_ = nullptr;
  bool last;
  {
    LiveSessions& live = LiveSessions::Get();
    AnnotatedLockGuard<AnnotatedMutex> lock(live.mutex);
    live.entries.erase(handle);
    last = live.entries.empty();
  }
  // The registries that QVShutdownAPI put aside while sessions still ran
  // can go once no session thread is left to read them.
  if (last) ReleaseRetiredRegistries();
}

ServerConnection* Session::GetServerConnection() { return connection_; }

const SessionTiming& SessionAccess::GetTiming(const Session& session) {
  return session.internals_->timing;
}

uint64_t SessionAccess::GetHandle(const Session& session) { return session.internals_->handle; }

uint64_t Session::NextRequestId() { return nextRequestId_.fetch_add(1); }

void Session::GetAPIUserId(uint8_t out[16]) const {
  AnnotatedLockGuard<AnnotatedMutex> lock(internals_->idMutex);
  std::memcpy(out, internals_->apiUserId.bytes, 16);
}

SessionKey Session::GetKey() const { return internals_->keys.Key(); }

void Session::SetKey(const uint8_t* key, size_t size) { internals_->keys.Set(key, size); }

SessionKey Session::GetPendingKey() const { return internals_->keys.Pending(); }

void Session::SetPendingKey(const uint8_t* key, size_t size) {
  internals_->keys.SetPending(key, size);
}

void Session::ResetKey() { internals_->keys.Reset(); }

SessionKeys& SessionAccess::Keys(Session& session) { return session.internals_->keys; }

bool SessionAccess::OwnKeyInForce(const Session& session) {
  return session.internals_->keys.Usable();
}

bool SessionAccess::IsOwnKey(const SessionKey& key) {
  if (key.empty()) return false;
  uint8_t initial[16];
  qvbuild::InitialKey(initial);
  const bool same =
      key.size == sizeof initial && std::memcmp(key.data(), initial, sizeof initial) == 0;
  std::memset(initial, 0, sizeof initial);
  return !same;
}

std::string Session::GetTimeZone() const {
  AnnotatedLockGuard<AnnotatedMutex> lock(internals_->zoneMutex);
  return internals_->timeZone;
}

void Session::SetTimeZone(const std::string& name) {
  AnnotatedLockGuard<AnnotatedMutex> lock(internals_->zoneMutex);
  internals_->timeZone = name;
}

void Session::SetUserId(const _QVGUID* id) {
  {
    AnnotatedLockGuard<AnnotatedMutex> lock(internals_->idMutex);
    if (id != nullptr) std::memcpy(internals_->apiUserId.bytes, id->bytes, 16);
  }
  loginFlags_.store(0);
  inFlightLimit_.store(2);
}

bool Session::Init(const char* primaryHost, const char* backupHost, uint32_t port,
                   const char* timeZone, QVSessionStatusCallback statusCallback,
                   bool useStreamQueue) {
  (void)backupHost;  // accepted, never used: the connection goes to the primary host
  if (!IsServerPort(port)) return false;
  // A start while the previous one still runs would leave two network threads.
  if (!ServerConnectionAccess::WaitUntilStopped(*connection_)) return false;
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

bool SessionAccess::CallerIsInsideSession(const Session& session) {
  if (SessionDeliveryScope::IsDelivering(&session)) return true;
  return ServerConnectionAccess::IsOwnThread(*session.connection_) ||
         session.requests_->IsOwnThread() || session.streamQueue_->IsOwnThread();
}

namespace qvlib {

void ResetForNewConnection(Session* session) {
  session->GetRequests()->Reset();
  session->GetBookSubscriptions()->Reset();
}

}  // namespace qvlib
