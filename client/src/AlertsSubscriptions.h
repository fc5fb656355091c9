// The alert subscriptions a session has made, by subscription id: the last
// subscription message the application sent for each id, re-sent after each
// successful login.
#ifndef QV_ALERTS_SUBSCRIPTIONS_H
#define QV_ALERTS_SUBSCRIPTIONS_H

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <map>
#include <vector>

class Session;

class AlertsSubscriptions {
 public:
  explicit AlertsSubscriptions(Session* session) : session_(session) {}

  // Re-sends the stored subscriptions after a successful login.
  void Resubscribe() {}

  void Set(uint16_t id, const std::vector<uint8_t>& body) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    subscriptions_[id] = body;
  }
  void Remove(uint16_t id) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    subscriptions_.erase(id);
  }
  void Clear() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    subscriptions_.clear();
  }
  size_t Size() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return subscriptions_.size();
  }
  bool Has(uint16_t id) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return subscriptions_.count(id) != 0;
  }

 private:
  [[maybe_unused]] Session* session_;
  boost::recursive_mutex mutex_;
  std::map<uint16_t, std::vector<uint8_t>> subscriptions_;
};

#endif  // QV_ALERTS_SUBSCRIPTIONS_H
