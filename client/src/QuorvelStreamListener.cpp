// The stream listener base class: registration in the process-wide list,
// the counted symbol, key and book sets, and the filter.
#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstring>

#include "Registries.h"
#include "StreamUpdateDelivery.h"

// Held by pointer in each listener and guarding its count maps. Accepts releases it before a
// handler runs, so no handler is called under this mutex by its own listener.
struct QVStreamListenerLock {
  boost::recursive_mutex mutex;
};

namespace {

// The market-movers key of a type-4 update: up to 20 characters, ended by
// the first zero byte.
constexpr size_t kMarketMoversKeySize = 20;

// The text is copied into a std::string only for a key not yet in the map. A new entry starts at 0
// and is raised at once, so no entry stays at 0.
void AddCount(std::map<std::string, uint32_t, std::less<>>& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), 0).first;
  ++it->second;
}

// Undoes one AddCount: a key added twice and removed once stays with count 1, and the second
// removal erases it. Removing an absent key does nothing, so the unsigned count can't wrap below
// 0.
void RemoveCount(std::map<std::string, uint32_t, std::less<>>& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  if (--it->second == 0) map.erase(it);
}

// Presence alone decides, since RemoveCount erases a key when its count reaches 0.
template <typename Map>
bool Holds(const Map& map, std::string_view key) {
  return !map.empty() && map.find(key) != map.end();
}

}  // namespace

QuorvelStreamListener::QuorvelStreamListener(uint64_t session, bool receiveAll)
    : session_(session), receiveAll_(receiveAll), lock_(new QVStreamListenerLock) {
  (void)session_;  // kept for the application; not used for filtering
  // Outside QVInitAPI .. QVShutdownAPI there is no list: the listener then
  // receives nothing.
  if (StreamListenerRegistry* registry = GetStreamListenerRegistry()) {
    boost::lock_guard<boost::recursive_mutex> lock(registry->mutex);
    // The list holds bare pointers and doesn't own the listeners; the destructor takes the entry
    // out again.
    registry->listeners.push_back(this);
  }
}

QuorvelStreamListener::~QuorvelStreamListener() {
  if (StreamListenerRegistry* registry = GetStreamListenerRegistry()) {
    boost::lock_guard<boost::recursive_mutex> lock(registry->mutex);
    auto& list = registry->listeners;
    // Read under the registry lock, which a walk holds too, so a depth above 0 can only come from
    // this thread re-entering the recursive mutex.
    if (registry->walkDepth > 0) {
      // A walk is in progress on this thread (a handler destroys a
      // listener): leave null entries for the walk to step over.
      for (auto& entry : list) {
        if (entry == this) {
          entry = nullptr;
          // Tells the walk that null entries are waiting to be erased.
          registry->holes = true;
        }
      }
    } else {
      // With no walk under way the entries can move up; the others keep their registration order.
      list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
  }
  // Comes after the entry has left the list, so a walk can't reach a listener whose mutex is
  // already gone.
  delete lock_;
}

// Subscribing and unsubscribing of one kind share a map, so a removal undoes only additions of the
// same kind: a quotes-only unsubscribe leaves a symbol in allKinds_ untouched. Other request types
// give null, on which the callers return without a change.
QuorvelStreamListener::CountMap* QuorvelStreamListener::QuoteStreamMap(
    QVStreamRequestType requestType) {
  switch (requestType) {
    case QVStreamRequestSubscribe:
    case QVStreamRequestUnsubscribe:
      return &allKinds_;
    case QVStreamRequestSubscribeQuotesOnly:
    case QVStreamRequestUnsubscribeQuotesOnly:
      return &quotesOnly_;
    case QVStreamRequestSubscribeTradesOnly:
    case QVStreamRequestUnsubscribeTradesOnly:
      return &tradesOnly_;
    default:
      return nullptr;
  }
}

void QuorvelStreamListener::AddQuoteStreamSymbols(const _QVSYMBOL* symbols, uint16_t count,
                                                  QVStreamRequestType requestType) {
  CountMap* map = QuoteStreamMap(requestType);
  if (map == nullptr || symbols == nullptr) return;
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  char buffer[kSymbolKeyBufferSize];
  for (uint16_t i = 0; i < count; ++i) {
    // MakeSymbolKeyText fills the buffer and gives the text's length. The buffer can serve the
    // next symbol because AddCount keeps a copy of its own. A symbol listed twice in the array
    // counts twice.
    AddCount(*map, std::string_view(buffer, MakeSymbolKeyText(symbols[i], buffer)));
  }
}

void QuorvelStreamListener::RemoveQuoteStreamSymbols(const _QVSYMBOL* symbols, uint16_t count,
                                                     QVStreamRequestType requestType) {
  CountMap* map = QuoteStreamMap(requestType);
  if (map == nullptr || symbols == nullptr) return;
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  char buffer[kSymbolKeyBufferSize];
  for (uint16_t i = 0; i < count; ++i) {
    RemoveCount(*map, std::string_view(buffer, MakeSymbolKeyText(symbols[i], buffer)));
  }
}

void QuorvelStreamListener::AddMarketMoversKey(const char* key) {
  if (key == nullptr) return;
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  AddCount(marketMoversKeys_, key);
}

void QuorvelStreamListener::RemoveMarketMoversKey(const char* key) {
  if (key == nullptr) return;
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  RemoveCount(marketMoversKeys_, key);
}

void QuorvelStreamListener::AddBookSymbol(uint32_t feedSource, const _QVSYMBOL& symbol) {
  char buffer[kSymbolKeyBufferSize];
  const std::string_view key(buffer, MakeSymbolKeyText(symbol, buffer));
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  // The first symbol of a feed creates that feed's map. The same symbol under two feeds is counted
  // separately in each.
  AddCount(books_[feedSource], key);
}

void QuorvelStreamListener::RemoveBookSymbol(uint32_t feedSource, const _QVSYMBOL& symbol) {
  char buffer[kSymbolKeyBufferSize];
  const std::string_view key(buffer, MakeSymbolKeyText(symbol, buffer));
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  const auto feed = books_.find(feedSource);
  if (feed == books_.end()) return;
  RemoveCount(feed->second, key);
  // Drops a feed with its last symbol, so books_ holds no empty maps; a later add creates the feed
  // anew.
  if (feed->second.empty()) books_.erase(feed);
}

// Tells whether the listener's sets cover the update. A non-null symbolKey must be the text that
// MakeSymbolKeyText would give for the record's symbol, as the sets are keyed by that text; with
// null it is built here. Market-movers updates ignore it and use their own key.
bool QuorvelStreamListener::Accepts(const _QVSTREAM_UPDATE* record,
                                    const std::string_view* symbolKey) {
  const uint32_t type = record->updateType;
  char buffer[kSymbolKeyBufferSize];
  std::string_view key;
  if (type == QVStreamUpdateTypeTopMarketMovers) {
    const char* text = reinterpret_cast<const char*>(record->member);
    // The search stops at 20 bytes, so a key filling the whole field needs no zero: "ABC" followed
    // by a zero gives length 3, twenty non-zero characters give 20.
    key = std::string_view(
        text, static_cast<size_t>(std::find(text, text + kMarketMoversKeySize, '\0') - text));
  } else if (symbolKey != nullptr) {
    key = *symbolKey;
  } else {
    _QVSYMBOL symbol;
    // Copied out bytewise because the symbol's offset depends on the update type and need not suit
    // the alignment of _QVSYMBOL.
    std::memcpy(&symbol, reinterpret_cast<const uint8_t*>(record) + StreamUpdateSymbolOffset(type),
                sizeof symbol);
    key = std::string_view(buffer, MakeSymbolKeyText(symbol, buffer));
  }

  // Taken once the key is ready and released on return, before the handler is called. A handler
  // may therefore change these sets or destroy the listener without this mutex being held.
  boost::lock_guard<boost::recursive_mutex> lock(lock_->mutex);
  switch (type) {
    case QVStreamUpdateTypeTrade:
      return Holds(allKinds_, key) || Holds(tradesOnly_, key);
    case QVStreamUpdateTypeQuote:
      return Holds(allKinds_, key) || Holds(quotesOnly_, key);
    case QVStreamUpdateTypeExchangeSessionState:
    case QVStreamUpdateTypeExchangeSessionData:
      // Session state and data concern quotes and trades alike, so a subscription of any of the
      // three kinds lets them through.
      return Holds(allKinds_, key) || Holds(quotesOnly_, key) || Holds(tradesOnly_, key);
    case QVStreamUpdateTypeRefresh:
    case QVStreamUpdateTypeOptionCalcs:
      // A quotes-only or trades-only subscription doesn't bring these two kinds.
      return Holds(allKinds_, key);
    case QVStreamUpdateTypeTopMarketMovers:
      return Holds(marketMoversKeys_, key);
    default: {
      // Book kinds: the feed source, then the symbol under that feed.
      uint32_t feed;
      std::memcpy(&feed, reinterpret_cast<const uint8_t*>(record) + 12, sizeof feed);
      // Uses find, not operator[], so that filtering an update never adds an empty feed.
      const auto it = books_.find(feed);
      return it != books_.end() && Holds(it->second, key);
    }
  }
}

void QuorvelStreamListener::DeliverStreamUpdate(_QVSTREAM_UPDATE* record,
                                                const std::string_view* symbolKey) {
  const uint32_t type = record->updateType;
  // Must come before the filter, whose default case would read any unknown type as a book update.
  if (type == 0 || type == 12 || type > QVStreamUpdateTypeOptionCalcs) return;  // no handler
  // With receiveAll_ set, neither a key is built nor the listener's mutex taken.
  if (!receiveAll_ && !Accepts(record, symbolKey)) return;
  // Nothing of this object is touched after the handler: a handler may end
  // the listener's life.
  uint8_t* member = record->member;
  // The type decides how the member bytes are read. Each handler gets a pointer into the record
  // itself, not a copy.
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
