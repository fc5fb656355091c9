// The four process-wide registries of the exported handler classes. Each has
// a recursive mutex of its own; QVInitAPI creates them and QVShutdownAPI
// takes them out of use. A session thread may be reading one at that moment,
// so they are freed only once no session exists any more.
#ifndef QV_REGISTRIES_H
#define QV_REGISTRIES_H

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/AnnotatedMutex.h"
#include "core/RequestorRegistry.h"
#include "streams/StreamUpdateDelivery.h"

class QuorvelServerRequestor;
class QuorvelStreamListener;
class QuorvelAlertsRequestor;
class QuorvelAlertsListener;

namespace qvlib {

// What a book-stream request asked for, kept until its answer arrives: the
// symbol as given, then the request type.
#pragma pack(push, 1)
struct BookStreamRequestInfo {
  _QVSYMBOL symbol;
  uint32_t requestType;
};
#pragma pack(pop)
static_assert(sizeof(BookStreamRequestInfo) == 67, "book-stream request record");

struct ServerRequestorRegistry : RequestorRegistry<QuorvelServerRequestor> {
  std::map<Key, BookStreamRequestInfo> bookStreamRequests QV_GUARDED_BY(mutex);
};

// Listeners in registration order. While a walk is in progress (walkDepth
// above 0, on the thread holding the lock) a listener that goes away leaves
// a null entry, erased when the outermost walk ends, so the walk's position
// stays valid; listeners added meanwhile are appended and offered the same
// update later in the walk.
// live counts the listeners in the list (changed under the lock), so that
// a dispatch with no listener skips the lock. keyIds numbers the keys of
// the listeners' quote-stream symbol sets.
// The quote and trade filter is kept here, by position in the list, so
// that the dispatch finds the listeners an update is for without reading
// the listener objects: receivesAll holds kAllBits for a receive-all
// listener (0 for a filtered one or a null entry), and kindsByKey, by key
// id, the kind bits of each position whose sets hold that key (a row may
// be shorter than the list: missing positions hold nothing). generation
// changes with every change of the list or of the table. Everything here is
// guarded by the lock.
struct StreamListenerRegistry {
  static constexpr uint8_t kAllKindsBit = 1;
  static constexpr uint8_t kQuotesOnlyBit = 2;
  static constexpr uint8_t kTradesOnlyBit = 4;
  static constexpr uint8_t kAllBits = 0xFF;
  static constexpr size_t kNoPosition = static_cast<size_t>(-1);

  StreamListenerRegistry();

  // Tells this registry from any earlier one (a key's number is only
  // meaningful in the registry that gave it).
  const uint64_t serial;
  AnnotatedRecursiveMutex mutex;
  std::vector<QuorvelStreamListener*> listeners QV_GUARDED_BY(mutex);
  std::vector<uint8_t> receivesAll QV_GUARDED_BY(mutex);
  std::vector<std::vector<uint8_t>> kindsByKey QV_GUARDED_BY(mutex);
  std::atomic<size_t> live{0};
  StreamKeyIds keyIds QV_GUARDED_BY(mutex);
  uint64_t generation QV_GUARDED_BY(mutex) = 0;
  int walkDepth QV_GUARDED_BY(mutex) = 0;
  bool holes QV_GUARDED_BY(mutex) = false;

  void Add(QuorvelStreamListener* listener, bool receiveAll) QV_REQUIRES(mutex);
  // Takes the listener's entries out of the list, or during a walk leaves
  // null entries for the outermost walk to erase.
  void Remove(const QuorvelStreamListener* listener) QV_REQUIRES(mutex);
  // Erases the null entries with their filter columns.
  void EraseHoles() QV_REQUIRES(mutex);
  // The listener's position in the list; kNoPosition when not listed.
  size_t PositionOf(const QuorvelStreamListener* listener) const QV_REQUIRES(mutex);
  // Sets or clears a kind bit of the key for the listener at a position.
  void SetKind(size_t position, std::string_view key, uint8_t bit, bool on) QV_REQUIRES(mutex);
};

struct AlertsRequestorRegistry : RequestorRegistry<QuorvelAlertsRequestor> {};

// Alerts listeners in registration order. During a walk (walkDepth above 0)
// a listener that goes away leaves a null entry, erased when the outermost
// walk ends, so that a handler may construct or destroy listeners.
struct AlertsListenerRegistry {
  AnnotatedRecursiveMutex mutex;
  std::vector<QuorvelAlertsListener*> listeners QV_GUARDED_BY(mutex);
  int walkDepth QV_GUARDED_BY(mutex) = 0;
  bool holes QV_GUARDED_BY(mutex) = false;
};

void CreateServerRequestorRegistry();
void CreateStreamListenerRegistry();
void CreateAlertsRequestorRegistry();
void CreateAlertsListenerRegistry();
void DestroyAlertsListenerRegistry();
void DestroyAlertsRequestorRegistry();
void DestroyStreamListenerRegistry();
void DestroyServerRequestorRegistry();
// Frees the registries taken out of use; only while no session exists.
void ReleaseRetiredRegistries();

// The current registries; null while the API is not initialised.
ServerRequestorRegistry* GetServerRequestorRegistry();
StreamListenerRegistry* GetStreamListenerRegistry();
AlertsRequestorRegistry* GetAlertsRequestorRegistry();
AlertsListenerRegistry* GetAlertsListenerRegistry();

}  // namespace qvlib

#endif  // QV_REGISTRIES_H
