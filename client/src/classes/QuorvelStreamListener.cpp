// The stream listener base class: registration in the process-wide list,
// the counted symbol, key and book sets, and the filter.
#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstring>
#include <vector>

#include "core/Registries.h"
#include "families/lists/MarketMoversKey.h"
#include "streams/StreamUpdateDelivery.h"

using namespace qvlib;

namespace qvlib {

namespace {

uint8_t KindBit(QuoteStreamKind kind) {
  switch (kind) {
    case QuoteStreamKind::kAll:
      return StreamListenerRegistry::kAllKindsBit;
    case QuoteStreamKind::kQuotesOnly:
      return StreamListenerRegistry::kQuotesOnlyBit;
    case QuoteStreamKind::kTradesOnly:
      return StreamListenerRegistry::kTradesOnlyBit;
    default:
      return 0;
  }
}

// Both return whether the key entered or left the map.
bool AddCount(std::map<std::string, uint32_t, std::less<>>& map, std::string_view key) {
  auto it = map.find(key);
  const bool added = it == map.end();
  if (added) it = map.emplace(std::string(key), 0).first;
  ++it->second;
  return added;
}

bool RemoveCount(std::map<std::string, uint32_t, std::less<>>& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  if (--it->second != 0) return false;
  map.erase(it);
  return true;
}

template <typename Map>
bool Holds(const Map& map, std::string_view key) {
  return !map.empty() && map.find(key) != map.end();
}

// Holds the registry's lock, when there is a registry, for a change of the
// sets the dispatch reads.
class RegistryLock {
 public:
  RegistryLock() : registry_(GetStreamListenerRegistry()) {
    if (registry_ != nullptr) registry_->mutex.lock();
  }
  ~RegistryLock() {
    if (registry_ != nullptr) registry_->mutex.unlock();
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  StreamListenerRegistry* registry() const { return registry_; }

 private:
  StreamListenerRegistry* registry_;
};

// Keeps the registry's filter table in step with a change of a listener's
// sets. Without a registry, or for a listener not in its list (made before
// QVInitAPI), there is no dispatch to filter for. Made and used while a
// RegistryLock holds the registry's lock, which it takes only when there is
// a registry: the analysis cannot follow a lock taken on a condition.
class FilterColumn {
 public:
  FilterColumn(StreamListenerRegistry* registry,
               const QuorvelStreamListener* listener) QV_NO_THREAD_SAFETY_ANALYSIS
      : registry_(registry),
        position_(registry != nullptr ? registry->PositionOf(listener)
                                      : StreamListenerRegistry::kNoPosition) {}
  void Set(std::string_view key, uint8_t bit, bool on) QV_NO_THREAD_SAFETY_ANALYSIS {
    if (position_ != StreamListenerRegistry::kNoPosition) {
      registry_->SetKind(position_, key, bit, on);
    }
  }

 private:
  StreamListenerRegistry* registry_;
  size_t position_;
};

// Adds or removes a count of each symbol's key in a listener's map, and
// keeps the registry's filter table in step for every key that enters or
// leaves it. The registry's lock is taken before the listener's, as the
// dispatch takes them.
template <typename Map>
void CountQuoteStreamSymbols(const QuorvelStreamListener* listener, boost::recursive_mutex& mutex,
                             Map& map, uint8_t bit, const _QVSYMBOL* symbols, uint16_t count,
                             bool add) {
  RegistryLock registryLock;
  FilterColumn column(registryLock.registry(), listener);
  boost::lock_guard<boost::recursive_mutex> lock(mutex);
  char buffer[kSymbolKeyBufferSize];
  for (uint16_t i = 0; i < count; ++i) {
    const std::string_view key(buffer, MakeSymbolKeyText(symbols[i], buffer));
    if (add ? AddCount(map, key) : RemoveCount(map, key)) column.Set(key, bit, add);
  }
}

}  // namespace

}  // namespace qvlib

QuorvelStreamListener::QuorvelStreamListener(uint64_t session, bool receiveAll)
    : session_(session), receiveAll_(receiveAll), lock_(new QVStreamListenerLock) {
  (void)session_;  // kept for the application; not used for filtering
  // Outside QVInitAPI .. QVShutdownAPI there is no list: the listener then
  // receives nothing.
  if (StreamListenerRegistry* registry = GetStreamListenerRegistry()) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(registry->mutex);
    registry->Add(this, receiveAll_);
  }
}

QuorvelStreamListener::~QuorvelStreamListener() {
  if (StreamListenerRegistry* registry = GetStreamListenerRegistry()) {
    // A walk in progress on this thread (a handler destroys a listener)
    // steps over the null entries this leaves.
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(registry->mutex);
    registry->Remove(this);
  }
  delete lock_;
}

QuorvelStreamListener::CountMap* StreamListenerAccess::QuoteStreamMap(
    QuorvelStreamListener& l, QVStreamRequestType requestType) {
  switch (QuoteStreamKindOf(requestType)) {
    case QuoteStreamKind::kAll:
      return &l.allKinds_;
    case QuoteStreamKind::kQuotesOnly:
      return &l.quotesOnly_;
    case QuoteStreamKind::kTradesOnly:
      return &l.tradesOnly_;
    default:
      return nullptr;
  }
}

void QuorvelStreamListener::AddQuoteStreamSymbols(const _QVSYMBOL* symbols, uint16_t count,
                                                  QVStreamRequestType requestType) {
  CountMap* map = StreamListenerAccess::QuoteStreamMap(*this, requestType);
  if (map == nullptr || symbols == nullptr) return;
  CountQuoteStreamSymbols(this, lock_->mutex, *map, KindBit(QuoteStreamKindOf(requestType)),
                          symbols, count, true);
}

void QuorvelStreamListener::RemoveQuoteStreamSymbols(const _QVSYMBOL* symbols, uint16_t count,
                                                     QVStreamRequestType requestType) {
  CountMap* map = StreamListenerAccess::QuoteStreamMap(*this, requestType);
  if (map == nullptr || symbols == nullptr) return;
  CountQuoteStreamSymbols(this, lock_->mutex, *map, KindBit(QuoteStreamKindOf(requestType)),
                          symbols, count, false);
}

// Counted under the key as the wire carries it (its first 20 characters):
// that is what the service subscribes and what its updates name.
void QuorvelStreamListener::AddMarketMoversKey(const char* key) {
  if (key == nullptr) return;
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  AddCount(marketMoversKeys_, MarketMoversKey(key));
}

void QuorvelStreamListener::RemoveMarketMoversKey(const char* key) {
  if (key == nullptr) return;
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  RemoveCount(marketMoversKeys_, MarketMoversKey(key));
}

void QuorvelStreamListener::AddBookSymbol(uint32_t feedSource, const _QVSYMBOL& symbol) {
  char buffer[kSymbolKeyBufferSize];
  const std::string_view key(buffer, MakeSymbolKeyText(symbol, buffer));
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  AddCount(books_[feedSource], key);
}

void QuorvelStreamListener::RemoveBookSymbol(uint32_t feedSource, const _QVSYMBOL& symbol) {
  char buffer[kSymbolKeyBufferSize];
  const std::string_view key(buffer, MakeSymbolKeyText(symbol, buffer));
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  const auto feed = books_.find(feedSource);
  if (feed == books_.end()) return;
  RemoveCount(feed->second, key);
  if (feed->second.empty()) books_.erase(feed);
}

bool StreamListenerAccess::Accepts(QuorvelStreamListener& l, const _QVSTREAM_UPDATE* record,
                                   const std::string_view* symbolKey) {
  const uint32_t type = record->updateType;
  char buffer[kSymbolKeyBufferSize];
  std::string_view key;
  if (type == QVStreamUpdateTypeTopMarketMovers) {
    key = MarketMoversKeyField(record->member);
  } else {
    key = UpdateSymbolKey(record, symbolKey, buffer);
  }

  boost::lock_guard<boost::recursive_mutex> lock(l.lock_->mutex);
  switch (type) {
    case QVStreamUpdateTypeTrade:
      return Holds(l.allKinds_, key) || Holds(l.tradesOnly_, key);
    case QVStreamUpdateTypeQuote:
      return Holds(l.allKinds_, key) || Holds(l.quotesOnly_, key);
    case QVStreamUpdateTypeExchangeSessionState:
    case QVStreamUpdateTypeExchangeSessionData:
      return Holds(l.allKinds_, key) || Holds(l.quotesOnly_, key) || Holds(l.tradesOnly_, key);
    case QVStreamUpdateTypeRefresh:
    case QVStreamUpdateTypeOptionCalcs:
      return Holds(l.allKinds_, key);
    case QVStreamUpdateTypeTopMarketMovers:
      return Holds(l.marketMoversKeys_, key);
    default: {
      // Book kinds: the feed source, then the symbol under that feed.
      uint32_t feed;
      std::memcpy(&feed, reinterpret_cast<const uint8_t*>(record) + 12, sizeof feed);
      const auto it = l.books_.find(feed);
      return it != l.books_.end() && Holds(it->second, key);
    }
  }
}

void QuorvelStreamListener::DeliverStreamUpdate(_QVSTREAM_UPDATE* record,
                                                const std::string_view* symbolKey) {
  const uint32_t type = record->updateType;
  if (type == 0 || type == 12 || type > QVStreamUpdateTypeOptionCalcs) return;  // no handler
  if (!receiveAll_ && !StreamListenerAccess::Accepts(*this, record, symbolKey)) return;
  // Nothing of this object is touched after the handler: a handler may end
  // the listener's life.
  uint8_t* member = record->member;
  switch (type) {
    case QVStreamUpdateTypeTrade:
      OnQVStreamTradeUpdate(reinterpret_cast<_QVQUOTESTREAM_TRADE_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeQuote:
      OnQVStreamQuoteUpdate(reinterpret_cast<_QVQUOTESTREAM_QUOTE_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeRefresh:
      OnQVStreamRefreshUpdate(reinterpret_cast<_QVQUOTESTREAM_REFRESH_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeTopMarketMovers:
      OnQVStreamTopMarketMoversUpdate(reinterpret_cast<_QVMARKET_MOVERS_STREAM_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeBookAdd:
      OnQVStreamBookAddUpdate(reinterpret_cast<_QVBOOK_ADD_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeBookChange:
      OnQVStreamBookChangeUpdate(reinterpret_cast<_QVBOOK_CHANGE_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeBookDelete:
      OnQVStreamBookDeleteUpdate(reinterpret_cast<_QVBOOK_DELETE_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeBookDeleteRange:
      OnQVStreamBookDeleteRangeUpdate(reinterpret_cast<_QVBOOK_DELETE_RANGE_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeBookTrade:
      OnQVStreamBookTradeUpdate(reinterpret_cast<_QVBOOK_TRADE_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeExchangeSessionState:
      OnQVStreamExchangeSessionStateUpdate(
          reinterpret_cast<_QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeExchangeSessionData:
      OnQVStreamExchangeSessionDataUpdate(
          reinterpret_cast<_QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE*>(member));
      break;
    case QVStreamUpdateTypeOptionCalcs:
      OnQVStreamOptionCalcsUpdate(reinterpret_cast<_QVQUOTESTREAM_OPTION_CALCS_UPDATE*>(member));
      break;
    default:
      break;
  }
}
