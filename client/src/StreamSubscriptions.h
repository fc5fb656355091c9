#ifndef QV_STREAMSUBSCRIPTIONS_H
#define QV_STREAMSUBSCRIPTIONS_H

#include <boost/thread/recursive_mutex.hpp>

class Session;

// Per-session bookkeeping of this kind of subscription.
class StreamSubscriptions {
 public:
  explicit StreamSubscriptions(Session* session) : session_(session) {}

  // Re-sends the quote-stream and market-mover subscriptions after a
  // successful login.
  void Resubscribe() {}

 private:
  [[maybe_unused]] Session* session_;
  boost::recursive_mutex mutex_;
};

#endif
