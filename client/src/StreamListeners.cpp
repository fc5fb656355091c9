// Delivery of finished stream updates: the session's stream queue or its
// stream-update callback, then the process's stream listeners.
#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <cstring>

#include "Registries.h"
#include "Session.h"
#include "StreamQueue.h"
#include "StreamUpdateDelivery.h"
#include "SymbolConversion.h"

size_t MakeSymbolKeyText(const _QVSYMBOL& symbol, char* buffer) {
  Sorvanta::LONG_SYMBOL wire{};
  Helpers::ConvertSymbol(symbol, wire);
  buffer[0] = 0;
  if (!LongSymbolToText(&wire, buffer, kSymbolKeyBufferSize)) {
    buffer[0] = 0;
    return 0;
  }
  buffer[kSymbolKeyBufferSize - 1] = 0;
  return std::strlen(buffer);
}

std::string MakeSymbolKey(const _QVSYMBOL& symbol) {
  char buffer[kSymbolKeyBufferSize];
  const size_t n = MakeSymbolKeyText(symbol, buffer);
  return std::string(buffer, n);
}

void DeliverStreamRecord(Session* session, _QVSTREAM_UPDATE* record, bool queueable,
                         size_t usedBytes, const std::string_view* symbolKey) {
  if (queueable && session->UsesStreamQueue()) {
    session->GetStreamQueue()->Push(record, usedBytes);
    return;
  }
  if (QVStreamUpdateCallback callback = session->GetStreamUpdateCallback()) callback(record);
  DispatchStreamUpdate(record, symbolKey);
}

namespace {

// Marks a walk of the listener list (registry lock held); the outermost
// walk erases the entries of listeners destroyed during it.
class WalkScope {
 public:
  explicit WalkScope(StreamListenerRegistry& registry) : registry_(registry) {
    ++registry_.walkDepth;
  }
  ~WalkScope() {
    if (--registry_.walkDepth == 0 && registry_.holes) {
      auto& list = registry_.listeners;
      list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
      registry_.holes = false;
    }
  }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;

 private:
  StreamListenerRegistry& registry_;
};

}  // namespace

void DispatchStreamUpdate(_QVSTREAM_UPDATE* record, const std::string_view* symbolKey) {
  StreamListenerRegistry* registry = GetStreamListenerRegistry();
  if (registry == nullptr || record == nullptr) return;
  // A listener constructed on another thread meanwhile gets the next update.
  if (registry->live.load(std::memory_order_relaxed) == 0) return;
  // The symbol's key (and for quotes and trades its number) is made once
  // per update, and only when a listener filters by it.
  const uint32_t type = record->updateType;
  const bool quoteOrTrade = type == QVStreamUpdateTypeQuote || type == QVStreamUpdateTypeTrade;
  const size_t symbolOffset = StreamUpdateSymbolOffset(type);
  char keyBuffer[kSymbolKeyBufferSize];
  std::string_view key;
  uint32_t keyId = StreamKeyIds::kNone;
  size_t idsAtLookup = 0;
  bool keyMade = false;
  const std::string_view* keyPtr = nullptr;

  boost::lock_guard<boost::recursive_mutex> lock(registry->mutex);
  WalkScope walk(*registry);
  // By index: listeners constructed by a handler are appended and offered
  // this update too; those destroyed meanwhile leave a null entry.
  for (size_t i = 0; i < registry->listeners.size(); ++i) {
    QuorvelStreamListener* listener = registry->listeners[i];
    if (listener == nullptr) continue;
    const bool all = StreamListenerAccess::ReceivesAll(*listener);
    if (!keyMade && symbolOffset != 0 && !all) {
      if (symbolKey != nullptr) {
        key = *symbolKey;
      } else {
        _QVSYMBOL symbol;
        std::memcpy(&symbol, reinterpret_cast<const uint8_t*>(record) + symbolOffset,
                    sizeof symbol);
        key = std::string_view(keyBuffer, MakeSymbolKeyText(symbol, keyBuffer));
      }
      if (quoteOrTrade) keyId = registry->keyIds.Find(key);
      idsAtLookup = registry->keyIds.Size();
      keyPtr = &key;
      keyMade = true;
    }
    if (quoteOrTrade) {
      // A handler may have given a listener the key meanwhile.
      if (keyMade && keyId == StreamKeyIds::kNone && registry->keyIds.Size() != idsAtLookup) {
        keyId = registry->keyIds.Find(key);
        idsAtLookup = registry->keyIds.Size();
      }
      // The listener's sets are read under the registry's lock, which
      // guards them for the walk.
      if (all || (keyId != StreamKeyIds::kNone &&
                  StreamListenerAccess::HoldsQuoteStreamKey(*listener, type, keyId))) {
        StreamListenerAccess::CallQuoteStreamHandler(*listener, record);
      }
      continue;
    }
    StreamListenerAccess::Deliver(*listener, record, keyPtr);
  }
}
