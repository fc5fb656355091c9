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

void DeliverStreamRecord(Session* session, _QVSTREAM_UPDATE* record, bool queueable) {
  if (queueable && session->UsesStreamQueue()) {
    session->GetStreamQueue()->Push(record);
    return;
  }
  if (QVStreamUpdateCallback callback = session->GetStreamUpdateCallback()) callback(record);
  DispatchStreamUpdate(record);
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

void DispatchStreamUpdate(_QVSTREAM_UPDATE* record) {
  StreamListenerRegistry* registry = GetStreamListenerRegistry();
  if (registry == nullptr || record == nullptr) return;
  // The symbol's key is made once per update, and only when a listener
  // filters by it.
  const size_t symbolOffset = StreamUpdateSymbolOffset(record->updateType);
  char keyBuffer[kSymbolKeyBufferSize];
  std::string_view key;
  const std::string_view* keyPtr = nullptr;

  boost::lock_guard<boost::recursive_mutex> lock(registry->mutex);
  WalkScope walk(*registry);
  // By index: listeners constructed by a handler are appended and offered
  // this update too; those destroyed meanwhile leave a null entry.
  for (size_t i = 0; i < registry->listeners.size(); ++i) {
    QuorvelStreamListener* listener = registry->listeners[i];
    if (listener == nullptr) continue;
    if (keyPtr == nullptr && symbolOffset != 0 && !StreamListenerAccess::ReceivesAll(*listener)) {
      _QVSYMBOL symbol;
      std::memcpy(&symbol, reinterpret_cast<const uint8_t*>(record) + symbolOffset, sizeof symbol);
      key = std::string_view(keyBuffer, MakeSymbolKeyText(symbol, keyBuffer));
      keyPtr = &key;
    }
    StreamListenerAccess::Deliver(*listener, record, keyPtr);
  }
}
