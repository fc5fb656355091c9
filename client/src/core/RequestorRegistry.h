// The bookkeeping shared by the requestor classes' registries: which object
// sent each outstanding request, and which objects have a handler running
// now, so that an answer reaches the object that sent its request and a
// destructor can wait for a handler running on another thread.
#ifndef QV_REQUESTOR_REGISTRY_H
#define QV_REQUESTOR_REGISTRY_H

#include <boost/thread/condition_variable.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/AnnotatedMutex.h"
#include "core/Session.h"

namespace qvlib {

// The handlers of one requestor class that run now, per object, with the
// threads calling them. Process-wide and never freed, unlike the registries:
// a requestor destroyed after QVShutdownAPI, or after a later QVInitAPI, no
// longer finds the registry its requests were entered in, yet must still
// wait for a handler that a session thread took from it before.
template <typename Object>
class RunningHandlers {
 public:
  static RunningHandlers& Get() {
    static RunningHandlers* instance = new RunningHandlers();
    return *instance;
  }

  // A handler of the object is about to run on this thread.
  void Started(const Object* object) {
    AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
    running_.emplace(object, std::this_thread::get_id());
  }

  // The handler started on this thread has returned.
  void Finished(const Object* object) {
    {
      AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
      auto range = running_.equal_range(object);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == std::this_thread::get_id()) {
          running_.erase(it);
          break;
        }
      }
    }
    idle_.notify_all();
  }

  // Waits until no other thread runs a handler of the object; one running
  // on this thread is the caller's own.
  void WaitIdle(const Object* object) {
    const std::thread::id self = std::this_thread::get_id();
    AnnotatedUniqueLock<AnnotatedMutex> lock(mutex_);
    const auto waiter = waiting_.insert(object);
    idle_.wait(lock.native(), [&]() QV_REQUIRES(mutex_) {
      auto range = running_.equal_range(object);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second != self) return false;
      }
      return true;
    });
    waiting_.erase(waiter);
  }

  // Whether a thread waits in WaitIdle for the object now (for tests).
  bool IsWaitedFor(const Object* object) {
    AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
    return waiting_.count(object) != 0;
  }

 private:
  RunningHandlers() = default;

  AnnotatedMutex mutex_;
  boost::condition_variable idle_;
  std::multimap<const Object*, std::thread::id> running_ QV_GUARDED_BY(mutex_);
  std::multiset<const Object*> waiting_ QV_GUARDED_BY(mutex_);
};

// Request ids are handed out per session, so entries are keyed by session
// handle and request id: an answer reaches the object that sent its request
// and no other session's.
template <typename Object>
struct RequestorRegistry {
  typedef Object ObjectType;
  typedef std::pair<uint64_t, uint64_t> Key;  // session handle, request id

  AnnotatedRecursiveMutex mutex;
  std::map<Key, Object*> requestors QV_GUARDED_BY(mutex);
  // Set when QVShutdownAPI takes the registry out of use: from then on its
  // entries are delivered to no one, as their objects no longer find it.
  bool retired QV_GUARDED_BY(mutex) = false;

  // Enters a request; an entry already holding the key stays as it is.
  void Enter(const Key& key, Object* object) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex);
    requestors.emplace(key, object);
  }

  void Retire() {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex);
    retired = true;
  }

  // Takes the entry of an answered or timed-out request and marks its object
  // as running a handler on this thread; null when the request has no entry
  // (closed, answered or timed out already, or the registry retired). The
  // entry is the one of the session being delivered for; where no delivery
  // is under way (a handler called directly), the first of that id. onTaken
  // runs under the lock. The mark is made under the lock too, so that a
  // destructor that finds no entry left, or no registry at all, finds the
  // mark instead.
  template <typename OnTaken>
  Object* Take(uint64_t requestId, Key& key, OnTaken onTaken) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex);
    if (retired) return nullptr;
    auto it = requestors.end();
    if (const Session* delivering = SessionDeliveryScope::Current()) {
      it = requestors.find(Key(HandleFromSession(delivering), requestId));
    } else {
      for (it = requestors.begin(); it != requestors.end() && it->first.second != requestId;) ++it;
    }
    if (it == requestors.end()) return nullptr;
    key = it->first;
    Object* object = it->second;
    requestors.erase(it);
    onTaken(key);
    RunningHandlers<Object>::Get().Started(object);
    return object;
  }

  // Takes every entry of the object out, in ascending id order (onErased
  // runs for each under the lock), and returns their ids.
  template <typename OnErased>
  std::vector<uint64_t> TakeAllOf(const Object* object, OnErased onErased) {
    std::vector<uint64_t> ids;
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex);
    for (auto it = requestors.begin(); it != requestors.end();) {
      if (it->second == object) {
        ids.push_back(it->first.second);
        onErased(it->first);
        it = requestors.erase(it);
      } else {
        ++it;
      }
    }
    return ids;
  }
};

// Delivers one answer or time-out: takes the entry (onTaken runs under the
// registry's lock), calls the handler, then closes the request in its
// session without touching the object (which the handler may have
// destroyed), and lets a waiting destructor go on.
template <typename Registry, typename OnTaken, typename Call>
void DeliverToRequestor(Registry* registry, uint64_t requestId, OnTaken onTaken, Call call) {
  if (registry == nullptr) return;
  typename Registry::Key key;
  auto* object = registry->Take(requestId, key, onTaken);
  if (object == nullptr) return;
  call(object);
  QVCloseRequest(key.first, key.second);
  RunningHandlers<typename Registry::ObjectType>::Get().Finished(object);
}

}  // namespace qvlib

#endif  // QV_REQUESTOR_REGISTRY_H
