#ifndef QV_BOOKSUBSCRIPTIONS_H
#define QV_BOOKSUBSCRIPTIONS_H

#include <boost/thread/recursive_mutex.hpp>

class Session;

// Per-session bookkeeping of this kind of subscription.
class BookSubscriptions {
 public:
  explicit BookSubscriptions(Session* session) : session_(session) {}

 private:
  [[maybe_unused]] Session* session_;
  boost::recursive_mutex mutex_;
};

#endif
