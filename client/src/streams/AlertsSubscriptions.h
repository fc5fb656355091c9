// The alert subscriptions a session has made, by subscription id: the last
// subscription message the application sent for each id, re-sent after each
// successful login; and the delivery of pushed alerts.
#ifndef QV_ALERTS_SUBSCRIPTIONS_H
#define QV_ALERTS_SUBSCRIPTIONS_H

#include <cstdint>
#include <map>
#include <vector>

#include "QuorvelServerAPI.h"
#include "base/AnnotatedMutex.h"
#include "base/QvInternal.h"

class Session;

namespace qvlib {

// Bytes of a wire alert record before its value.
constexpr uint32_t kAlertRecordFixedSize = 34;

// Decodes one wire alert record of `available` bytes into out (cleared
// first); returns the bytes it took, 0 when the record is not whole.
QV_INTERNAL uint32_t DecodeAlertRecord(const uint8_t* wire, size_t available, _QVALERT_RECORD& out);

// Offers one alert update to every alerts listener of the process.
QV_INTERNAL void DispatchAlertUpdate(_QVALERT_UPDATE* update);

class QV_INTERNAL AlertsSubscriptions {
 public:
  explicit AlertsSubscriptions(Session* session) : session_(session) {}
  virtual ~AlertsSubscriptions() = default;

  // Re-sends the stored subscriptions after a successful login, in ascending
  // id order, each under a new request id that is also written into the
  // stored body. The table's lock is not held while they are written.
  void Resubscribe();
  // Message 304: the record, then the subscription ids it is delivered for.
  void DeliverAlertUpdate(const uint8_t* body, uint32_t length);

  void Set(uint16_t id, const std::vector<uint8_t>& body) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
    subscriptions_[id] = body;
  }
  void Remove(uint16_t id) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
    subscriptions_.erase(id);
  }
  void Clear() {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
    subscriptions_.clear();
  }
  size_t Size() {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
    return subscriptions_.size();
  }
  bool Has(uint16_t id) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
    return subscriptions_.count(id) != 0;
  }
  std::vector<uint8_t> Body(uint16_t id) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
    auto it = subscriptions_.find(id);
    return it == subscriptions_.end() ? std::vector<uint8_t>() : it->second;
  }

 private:
  Session* session_;
  AnnotatedRecursiveMutex mutex_;
  std::map<uint16_t, std::vector<uint8_t>> subscriptions_ QV_GUARDED_BY(mutex_);
};

}  // namespace qvlib

#endif  // QV_ALERTS_SUBSCRIPTIONS_H
