// The four process-wide registries of the exported handler classes. Each has
// a recursive mutex of its own; QVInitAPI creates them and QVShutdownAPI
// destroys them.
#ifndef QV_REGISTRIES_H
#define QV_REGISTRIES_H

#include <atomic>
#include <boost/thread/recursive_mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "StreamUpdateDelivery.h"

class QuorvelServerRequestor;
class QuorvelStreamListener;
class QuorvelAlertsRequestor;
class QuorvelAlertsListener;

// What a book-stream request asked for, kept until its answer arrives.
struct BookStreamRequestInfo {
  uint8_t symbol[35] = {};
  uint32_t requestType = 0;
};

struct ServerRequestorRegistry {
  boost::recursive_mutex mutex;
  std::map<uint64_t, QuorvelServerRequestor*> requestors;
  std::map<uint64_t, BookStreamRequestInfo> bookStreamRequests;
};

// Listeners in registration order. While a walk is in progress (walkDepth
// above 0, on the thread holding the lock) a listener that goes away leaves
// a null entry, erased when the outermost walk ends, so the walk's position
// stays valid; listeners added meanwhile are appended and offered the same
// update later in the walk.
// live counts the listeners in the list (changed under the lock), so that
// a dispatch with no listener skips the lock. keyIds numbers the keys of
// the listeners' quote-stream symbol sets (guarded by the lock).
struct StreamListenerRegistry {
  boost::recursive_mutex mutex;
  std::vector<QuorvelStreamListener*> listeners;
  std::atomic<size_t> live{0};
  StreamKeyIds keyIds;
  int walkDepth = 0;
  bool holes = false;
};

struct AlertsRequestorRegistry {
  boost::recursive_mutex mutex;
  std::map<uint64_t, QuorvelAlertsRequestor*> requestors;
};

struct AlertsListenerRegistry {
  boost::recursive_mutex mutex;
  std::list<QuorvelAlertsListener*> listeners;
};

void CreateServerRequestorRegistry();
void CreateStreamListenerRegistry();
void CreateAlertsRequestorRegistry();
void CreateAlertsListenerRegistry();
void DestroyAlertsListenerRegistry();
void DestroyAlertsRequestorRegistry();
void DestroyStreamListenerRegistry();
void DestroyServerRequestorRegistry();

// The current registries; null while the API is not initialised.
ServerRequestorRegistry* GetServerRequestorRegistry();
StreamListenerRegistry* GetStreamListenerRegistry();
AlertsRequestorRegistry* GetAlertsRequestorRegistry();
AlertsListenerRegistry* GetAlertsListenerRegistry();

#endif  // QV_REGISTRIES_H
