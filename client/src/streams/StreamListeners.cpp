// Delivery of finished stream updates: the session's stream queue or its
// stream-update callback, then the process's stream listeners.
#include <algorithm>
#include <cstring>

#include "base/AnnotatedMutex.h"
#include "core/Registries.h"
#include "core/Session.h"
#include "streams/StreamQueue.h"
#include "streams/StreamUpdateDelivery.h"
#include "wire/SymbolConversion.h"

namespace qvlib {

void DeliverStreamRecord(Session* session, _QVSTREAM_UPDATE* record, bool queueable,
                         size_t usedBytes, const std::string_view* symbolKey, StreamKeyHint* hint,
                         bool queueKey) {
  if (queueable && session->UsesStreamQueue()) {
    session->GetStreamQueue()->Push(record, usedBytes, queueKey ? symbolKey : nullptr);
    return;
  }
  if (QVStreamUpdateCallback callback = session->GetStreamUpdateCallback()) callback(record);
  DispatchStreamUpdate(record, symbolKey, hint);
}

namespace {

// Marks a walk of the listener list; the outermost walk erases the entries
// of listeners destroyed during it. It lives inside the scope of the
// registry's lock, which the analysis checks where it is made but cannot
// name again at its end.
class WalkScope {
 public:
  explicit WalkScope(StreamListenerRegistry& registry) QV_REQUIRES(registry.mutex)
      : registry_(registry) {
    ++registry_.walkDepth;
  }
  ~WalkScope() QV_NO_THREAD_SAFETY_ANALYSIS {
    if (--registry_.walkDepth == 0 && registry_.holes) registry_.EraseHoles();
  }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;

 private:
  StreamListenerRegistry& registry_;
};

// Quotes and trades: the registry's table gives the listeners the update
// is for, so that no other listener is touched. A handler may construct or
// destroy listeners or change the sets of later ones: the table's
// generation then differs, and the rest of the list is looked at afresh.
template <bool kQuote>
void DispatchQuoteOrTrade(StreamListenerRegistry& registry, _QVSTREAM_UPDATE* record,
                          const std::string_view* symbolKey, StreamKeyHint* hint)
    QV_REQUIRES(registry.mutex) {
  constexpr uint8_t wanted =
      kQuote ? StreamListenerRegistry::kAllKindsBit | StreamListenerRegistry::kQuotesOnlyBit
             : StreamListenerRegistry::kAllKindsBit | StreamListenerRegistry::kTradesOnlyBit;
  // The key (and its number) is made only once some listener holds a key,
  // and looked up again when a handler gives a listener a new one. A hint
  // from this registry stands for a lookup already made.
  char keyBuffer[kSymbolKeyBufferSize];
  std::string_view key;
  bool keyMade = false;
  uint32_t keyId = StreamKeyIds::kNone;
  size_t idsAtLookup = 0;
  if (hint != nullptr && hint->registrySerial == registry.serial) {
    keyId = hint->id;
    idsAtLookup = hint->idsSeen;
  }
  // What was learnt goes back into the hint, however the walk ends.
  struct HintUpdate {
    StreamKeyHint* hint;
    const uint64_t serial;
    const uint32_t& id;
    const size_t& seen;
    ~HintUpdate() {
      if (hint != nullptr) *hint = StreamKeyHint{serial, id, seen};
    }
  } update{hint, registry.serial, keyId, idsAtLookup};
  for (size_t i = 0;;) {
    if (keyId == StreamKeyIds::kNone && registry.keyIds.Size() != idsAtLookup) {
      if (!keyMade) {
        key = UpdateSymbolKey(record, symbolKey, keyBuffer);
        keyMade = true;
      }
      keyId = registry.keyIds.Find(key);
      idsAtLookup = registry.keyIds.Size();
    }
    // The list and the table as they stand; they hold while no handler
    // changes them, which its change of the generation tells.
    const size_t count = registry.listeners.size();
    QuorvelStreamListener* const* list = registry.listeners.data();
    const uint8_t* all = registry.receivesAll.data();
    const uint8_t* kinds = nullptr;
    size_t kindsSize = 0;
    if (keyId < registry.kindsByKey.size()) {
      const std::vector<uint8_t>& row = registry.kindsByKey[keyId];
      kinds = row.data();
      kindsSize = row.size();
    }
    const uint64_t generation = registry.generation;
    bool changed = false;
    for (; i < count; ++i) {
      const uint8_t bits = static_cast<uint8_t>(all[i] | (i < kindsSize ? kinds[i] : 0));
      if ((bits & wanted) == 0) continue;
      // Null while its listener is being destroyed.
      QuorvelStreamListener* const listener = list[i];
      if (listener == nullptr) continue;
      if constexpr (kQuote) {
        StreamListenerAccess::CallQuoteHandler(
            *listener, reinterpret_cast<_QVQUOTESTREAM_QUOTE_UPDATE*>(record->member));
      } else {
        StreamListenerAccess::CallTradeHandler(
            *listener, reinterpret_cast<_QVQUOTESTREAM_TRADE_UPDATE*>(record->member));
      }
      if (registry.generation != generation) {
        ++i;
        changed = true;
        break;
      }
    }
    if (!changed) return;
  }
}

}  // namespace

void DispatchStreamUpdate(_QVSTREAM_UPDATE* record, const std::string_view* symbolKey,
                          StreamKeyHint* hint) {
  StreamListenerRegistry* registry = GetStreamListenerRegistry();
  if (registry == nullptr || record == nullptr) return;
  // A listener constructed on another thread meanwhile gets the next update.
  if (registry->live.load(std::memory_order_relaxed) == 0) return;
  const uint32_t type = record->updateType;
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(registry->mutex);
  WalkScope walk(*registry);
  if (type == QVStreamUpdateTypeQuote) {
    DispatchQuoteOrTrade<true>(*registry, record, symbolKey, hint);
    return;
  }
  if (type == QVStreamUpdateTypeTrade) {
    DispatchQuoteOrTrade<false>(*registry, record, symbolKey, hint);
    return;
  }
  // The other kinds are filtered by each listener. The symbol's key is made
  // once per update, and only when a listener filters by it.
  const size_t symbolOffset = StreamUpdateSymbolOffset(type);
  char keyBuffer[kSymbolKeyBufferSize];
  std::string_view key;
  const std::string_view* keyPtr = nullptr;
  // By index: listeners constructed by a handler are appended and offered
  // this update too; those destroyed meanwhile leave a null entry.
  for (size_t i = 0; i < registry->listeners.size(); ++i) {
    QuorvelStreamListener* listener = registry->listeners[i];
    if (listener == nullptr) continue;
    if (keyPtr == nullptr && symbolOffset != 0 && !StreamListenerAccess::ReceivesAll(*listener)) {
      key = UpdateSymbolKey(record, symbolKey, keyBuffer);
      keyPtr = &key;
    }
    StreamListenerAccess::Deliver(*listener, record, keyPtr);
  }
}

}  // namespace qvlib
