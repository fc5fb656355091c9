// The bookkeeping shared by the requestor classes' registries: which object
// sent each outstanding request, and which objects have a handler running
// now, so that an answer reaches the object that sent its request and a
// destructor can wait for a handler running on another thread.
#ifndef QV_REQUESTOR_REGISTRY_H
#define QV_REQUESTOR_REGISTRY_H

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "Session.h"

// Request ids are handed out per session, so entries are keyed by session
// handle and request id: an answer reaches the object that sent its request
// and no other session's. running holds, per object, the threads calling
// one of its handlers now; idle is signalled whenever one of them returns.
template <typename Object>
struct RequestorRegistry {
  typedef std::pair<uint64_t, uint64_t> Key;  // session handle, request id

  boost::recursive_mutex mutex;
  boost::condition_variable_any idle;
  std::map<Key, Object*> requestors;
  std::multimap<const Object*, std::thread::id> running;

  // Enters a request; an entry already holding the key stays as it is.
  void Enter(const Key& key, Object* object) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
    requestors.emplace(key, object);
  }

  // Takes the entry of an answered or timed-out request and marks its object
  // as running a handler on this thread; null when the request has no entry
  // (closed, answered or timed out already). The entry is the one of the
  // session being delivered for; where no delivery is under way (a handler
  // called directly), the first of that id. onTaken runs under the lock.
  template <typename OnTaken>
  Object* Take(uint64_t requestId, Key& key, OnTaken onTaken) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex);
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
    running.emplace(object, std::this_thread::get_id());
    return object;
  }

  // The handler taken by this thread has returned.
  void Finished(const Object* object) {
    {
      boost::lock_guard<boost::recursive_mutex> lock(mutex);
      auto range = running.equal_range(object);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == std::this_thread::get_id()) {
          running.erase(it);
          break;
        }
      }
    }
    idle.notify_all();
  }

  // Takes every entry of the object out, in ascending id order (onErased
  // runs for each under the lock), then waits until no other thread runs a
  // handler of the object; one running on this thread is the caller's own.
  template <typename OnErased>
  std::vector<uint64_t> TakeAllOf(const Object* object, OnErased onErased) {
    std::vector<uint64_t> ids;
    boost::unique_lock<boost::recursive_mutex> lock(mutex);
    for (auto it = requestors.begin(); it != requestors.end();) {
      if (it->second == object) {
        ids.push_back(it->first.second);
        onErased(it->first);
        it = requestors.erase(it);
      } else {
        ++it;
      }
    }
    const std::thread::id self = std::this_thread::get_id();
    idle.wait(lock, [&] {
      auto range = running.equal_range(object);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second != self) return false;
      }
      return true;
    });
    return ids;
  }
};

// Delivers one answer or time-out: takes the entry, calls the handler, then
// closes the request in its session without touching the object (which the
// handler may have destroyed), and lets a waiting destructor go on.
template <typename Registry, typename Call>
void DeliverToRequestor(Registry* registry, uint64_t requestId, Call call) {
  if (registry == nullptr) return;
  typename Registry::Key key;
  auto* object = registry->Take(requestId, key, [](const typename Registry::Key&) {});
  if (object == nullptr) return;
  call(object);
  QVCloseRequest(key.first, key.second);
  registry->Finished(object);
}

#endif  // QV_REQUESTOR_REGISTRY_H
