#include "requests/Requests.h"

#include <vector>

#include "base/ThreadJoin.h"
#include "core/Session.h"
#include "net/PumpEvent.h"
#include "net/ServerConnection.h"

namespace qvlib {

namespace {

// Enciphered requests other than the login go out only under the session's
// own key.
bool NeedsOwnKey(const Request& r) {
  return r.IsEncrypted() && r.GetMessageType() != kLoginMessageType;
}

// A time-out of 0 never expires; any other expires once the whole seconds
// since the request was stamped reach it. Compared unsigned, so the longest
// time-outs do not expire at once.
bool Expired(const Request& r, int64_t now) {
  if (r.IsDropped()) return true;
  if (r.GetTimeout() == 0 || r.IsQueued() || !r.HasSendTime()) return false;
  const int64_t elapsedMs = (now - r.GetSendTime()) * 1000;
  return elapsedMs >= 0 && static_cast<uint64_t>(elapsedMs) >= r.GetTimeout();
}

struct PendingWrite {
  uint64_t id;
  uint32_t type;
  std::vector<uint8_t> body;
  bool encrypt;
};

}  // namespace

Requests::Requests(Session* session) : session_(session) {
  try {
    sendThread_ = boost::thread(&Requests::SendQueueThread, this);
  } catch (...) {
  }
  try {
    timeoutThread_ = boost::thread(&Requests::TimeoutThread, this);
  } catch (...) {
  }
}

Requests::~Requests() {
  {
    AnnotatedLockGuard<AnnotatedMutex> lock(wakeMutex_);
    running_.store(false);
  }
  wake_.notify_all();
  const HWND window = session_->GetWindow();
  JoinSessionThread(sendThread_, window);
  JoinSessionThread(timeoutThread_, window);
  try {
    if (sendThread_.joinable()) sendThread_.detach();
    if (timeoutThread_.joinable()) timeoutThread_.detach();
  } catch (...) {
  }
}

bool Requests::Pause(uint32_t ms) {
  AnnotatedUniqueLock<AnnotatedMutex> lock(wakeMutex_);
  wake_.wait_for(lock.native(), boost::chrono::milliseconds(ms),
                 [this] { return !running_.load(); });
  return running_.load();
}

bool Requests::IsOwnThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return self == sendThreadId_.load() || self == timeoutThreadId_.load();
}

bool Requests::Add(uint64_t requestId, const Request& request) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  return requests_.emplace(requestId, request).second;
}

bool Requests::AddWithSecret(uint64_t requestId, const Request& request, const uint8_t* secret,
                             size_t size) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  const auto added = requests_.emplace(requestId, request);
  if (!added.second) return false;
  added.first->second.Secret().Set(secret, size);
  return true;
}

bool Requests::TakeSecret(uint64_t requestId, uint8_t* out, size_t size) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = requests_.find(requestId);
  return it != requests_.end() && it->second.Secret().Take(out, size);
}

bool Requests::Get(uint64_t requestId, Request& out) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = requests_.find(requestId);
  if (it == requests_.end()) return false;
  out = it->second;
  return true;
}

Requests::Answered Requests::FindAnswered(uint16_t answerType, uint64_t requestId,
                                          Request::Callback& callback) {
  callback = nullptr;
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = requests_.find(requestId);
  // A request dropped by a reconnection is reported by its time-out only.
  if (it == requests_.end() || it->second.IsDropped()) return Answered::Missing;
  if (answerType == 0 || it->second.GetMessageType() != static_cast<uint32_t>(answerType) - 1u) {
    return Answered::OtherType;
  }
  callback = it->second.GetCallback(0);
  return Answered::Found;
}

bool Requests::SetTimeout(uint64_t requestId, uint32_t timeoutMs,
                          QVRequestTimeoutCallback callback) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = requests_.find(requestId);
  if (it == requests_.end()) return false;
  it->second.SetTimeout(timeoutMs, callback, SessionAccess::GetTiming(*session_).nowSeconds());
  return true;
}

Requests::Slot Requests::AcquireSlot(uint64_t requestId) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = requests_.find(requestId);
  if (it == requests_.end() || it->second.IsDropped()) return Slot::Missing;
  Request& r = it->second;
  if (r.IsCounted()) return Slot::AlreadyCounted;
  int32_t& count = inFlight_[r.GetMessageType()];
  if (count <= static_cast<int32_t>(session_->GetInFlightLimit())) {
    ++count;
    r.SetCounted(true);
    r.SetQueued(false);
    return Slot::Acquired;
  }
  r.SetQueued(true);
  return Slot::Held;
}

void Requests::ReleaseSlotLocked(Request& request) {
  if (!request.IsCounted()) return;
  auto it = inFlight_.find(request.GetMessageType());
  if (it != inFlight_.end() && it->second > 0) --it->second;
  request.SetCounted(false);
}

void Requests::ReleaseSlot(uint64_t requestId) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = requests_.find(requestId);
  if (it != requests_.end()) ReleaseSlotLocked(it->second);
}

void Requests::HoldAgain(uint64_t requestId) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = requests_.find(requestId);
  if (it == requests_.end() || it->second.IsDropped()) return;
  ReleaseSlotLocked(it->second);
  it->second.SetQueued(true);
}

void Requests::Unsend(uint64_t requestId, const Request& before) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = requests_.find(requestId);
  if (it == requests_.end() || it->second.IsDropped()) return;
  ReleaseSlotLocked(it->second);
  it->second.RestoreSendState(before);
}

bool Requests::Close(uint64_t requestId) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = requests_.find(requestId);
  if (it == requests_.end()) return false;
  ReleaseSlotLocked(it->second);
  requests_.erase(it);
  return true;
}

void Requests::Reset() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  // A request that must not be lost silently, and that the application has
  // sent, stays only until the time-out thread has reported it: the service
  // may or may not have it. One still held was never written, so the service
  // has nothing of it: it stays held, for the send thread to write once a
  // login on the new connection has succeeded.
  std::vector<uint32_t> heldTypes;
  for (auto it = requests_.begin(); it != requests_.end();) {
    Request& r = it->second;
    if (r.IsReportedWhenDropped() && r.HasSendTime()) {
      if (r.IsQueued() && !r.IsCounted()) {
        heldTypes.push_back(r.GetMessageType());
      } else {
        r.MarkDropped();
      }
      ++it;
    } else {
      it = requests_.erase(it);
    }
  }
  inFlight_.clear();
  // The send thread looks only at types it has counts for.
  for (uint32_t type : heldTypes) inFlight_.emplace(type, 0);
}

int32_t Requests::InFlightCount(uint32_t messageType) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = inFlight_.find(messageType);
  return it == inFlight_.end() ? 0 : it->second;
}

size_t Requests::Size() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  return requests_.size();
}

ServerConnectionAccess::WriteResult Requests::Write(uint64_t requestId, uint32_t messageType,
                                                    const std::vector<uint8_t>& body,
                                                    bool encrypt) {
  const SessionTiming& timing = SessionAccess::GetTiming(*session_);
  if (timing.beforeRequestWrite) timing.beforeRequestWrite(requestId);
  return ServerConnectionAccess::Write(*session_->GetServerConnection(),
                                       static_cast<uint16_t>(messageType), body.data(),
                                       static_cast<uint32_t>(body.size()), encrypt);
}

void Requests::SendQueueThread() {
  sendThreadId_.store(std::this_thread::get_id());
  const uint32_t period = SessionAccess::GetTiming(*session_).sendPassMs;
  while (Pause(period)) {
    std::vector<PendingWrite> writes;
    {
      AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
      const int32_t limit = static_cast<int32_t>(session_->GetInFlightLimit());
      const int64_t now = SessionAccess::GetTiming(*session_).nowSeconds();
      // Enciphered under the built-in key a request would be readable by
      // anyone holding the library: without the session's own key it waits.
      // Only a hint here; the write decides (a login may be built meanwhile).
      const bool ownKey = SessionAccess::OwnKeyInForce(*session_);
      for (auto& entry : requests_) {
        Request& r = entry.second;
        if (!r.IsQueued()) continue;
        if (NeedsOwnKey(r) && !ownKey) continue;
        auto count = inFlight_.find(r.GetMessageType());
        if (count == inFlight_.end() || count->second > limit) continue;
        // Counted now, so later requests of the type see the slot taken.
        r.StampSendTime(now);
        r.SetQueued(false);
        ++count->second;
        r.SetCounted(true);
        writes.push_back(
            PendingWrite{entry.first, r.GetMessageType(), r.GetBody(), r.IsEncrypted()});
      }
    }
    // Written after the lock is released: a peer slow to read must not hold
    // up the table, and the network thread needs it to handle answers. A
    // write refused for want of the session's own key was not made: the
    // request is held again, and so are the pass's later ones that need the
    // key, so that they keep their order.
    bool refused = false;
    for (const PendingWrite& w : writes) {
      const bool needsKey = w.encrypt && w.type != kLoginMessageType;
      if (refused && needsKey) {
        HoldAgain(w.id);
      } else if (Write(w.id, w.type, w.body, w.encrypt) ==
                 ServerConnectionAccess::WriteResult::Refused) {
        refused = true;
        HoldAgain(w.id);
      }
    }
  }
  sendThreadId_.store(std::thread::id());
}

void Requests::TimeoutThread() {
  timeoutThreadId_.store(std::this_thread::get_id());
  const uint32_t step = SessionAccess::GetTiming(*session_).timeoutScanMs;
  uint32_t kind = PumpEventRequestTimeout;
  uint64_t requestId = 0;
  PumpEvent event;
  event.entries[0] = &kind;
  event.entries[1] = &requestId;
  while (running_.load()) {
    std::vector<std::pair<uint64_t, QVRequestTimeoutCallback>> expired;
    {
      AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
      const int64_t now = SessionAccess::GetTiming(*session_).nowSeconds();
      for (const auto& entry : requests_) {
        if (Expired(entry.second, now)) {
          expired.emplace_back(entry.first, entry.second.GetTimeoutCallback());
        }
      }
    }
    if (expired.empty()) {
      Pause(step);
      continue;
    }
    bool undelivered = false;
    for (const auto& item : expired) {
      if (!running_.load()) break;
      requestId = item.first;
      event.entries[2] = reinterpret_cast<void*>(item.second);
      RaisePumpEvent(session_, event, true);
      Request left;
      if (Get(item.first, left)) undelivered = true;
    }
    // An event nobody handled leaves its request in the table: it is raised
    // again, but only after the usual pause.
    if (undelivered) Pause(step);
  }
  timeoutThreadId_.store(std::thread::id());
}

}  // namespace qvlib
