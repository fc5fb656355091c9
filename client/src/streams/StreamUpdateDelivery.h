// How a finished stream update reaches the application, and how the
// listeners' filter finds an update's key (made by SymbolKeys).
#ifndef QV_STREAM_UPDATE_DELIVERY_H
#define QV_STREAM_UPDATE_DELIVERY_H

#include <boost/thread/recursive_mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"
#include "wire/SymbolKeys.h"

class Session;

namespace qvlib {

// What a dispatch learnt of the number of a key in the listeners' table,
// kept with the key's cache so that later updates of the symbol need not
// look the key up: numbers are never given back while a registry lives,
// and a key without one stays without until the registry numbers more keys.
struct StreamKeyHint {
  static constexpr uint32_t kNoId = 0xFFFFFFFFu;
  uint64_t registrySerial = 0;  // 0: nothing learnt yet
  uint32_t id = kNoId;
  size_t idsSeen = 0;  // keys numbered when id was looked for
  bool operator==(const StreamKeyHint& o) const {
    return registrySerial == o.registrySerial && id == o.id && idsSeen == o.idsSeen;
  }
  bool operator!=(const StreamKeyHint& o) const { return !(*this == o); }
};

// The record a stream update is built in: the kept one, or, while the kept
// one is being delivered (a handler that pumps messages starts a delivery
// inside another), a zeroed one of this update's own. Only the thread that
// dispatches the connection's messages touches the in-use flag.
class QV_INTERNAL KeptRecordLease {
 public:
  KeptRecordLease(_QVSTREAM_UPDATE& kept, bool& inUse) : inUse_(inUse), owner_(!inUse) {
    inUse_ = true;
    if (!owner_) nested_.reset(new _QVSTREAM_UPDATE());
    record_ = owner_ ? &kept : nested_.get();
  }
  ~KeptRecordLease() {
    if (owner_) inUse_ = false;
  }
  KeptRecordLease(const KeptRecordLease&) = delete;
  KeptRecordLease& operator=(const KeptRecordLease&) = delete;
  _QVSTREAM_UPDATE& record() const { return *record_; }

 private:
  bool& inUse_;
  const bool owner_;
  std::unique_ptr<_QVSTREAM_UPDATE> nested_;
  _QVSTREAM_UPDATE* record_;
};

// Hands a finished record on. A queueable kind (quote, trade, book add,
// change, delete and trade) goes into the session's stream queue when the
// session uses one; otherwise the session's stream-update callback gets the
// record, then the stream listeners. usedBytes: the record's bytes past it
// are all zero, so the queue keeps only the part before it. symbolKey, when
// given, is the key of the update's wire symbol (SymbolKeys); hint, when
// given, what is known of that key's number, brought up to date by the
// dispatch. queueKey: the key cannot be made again from the record's
// symbol (RecordSymbolGivesKey), so a queued copy carries symbolKey along.
QV_INTERNAL void DeliverStreamRecord(Session* session, _QVSTREAM_UPDATE* record, bool queueable,
                                     size_t usedBytes = sizeof(_QVSTREAM_UPDATE),
                                     const std::string_view* symbolKey = nullptr,
                                     StreamKeyHint* hint = nullptr, bool queueKey = false);

// The three kinds a quote-stream request type counts its symbols under.
enum class QuoteStreamKind { kNone, kAll, kQuotesOnly, kTradesOnly };
inline QuoteStreamKind QuoteStreamKindOf(uint32_t requestType) {
  switch (requestType) {
    case QVStreamRequestSubscribe:
    case QVStreamRequestUnsubscribe:
      return QuoteStreamKind::kAll;
    case QVStreamRequestSubscribeQuotesOnly:
    case QVStreamRequestUnsubscribeQuotesOnly:
      return QuoteStreamKind::kQuotesOnly;
    case QVStreamRequestSubscribeTradesOnly:
    case QVStreamRequestUnsubscribeTradesOnly:
      return QuoteStreamKind::kTradesOnly;
    default:
      return QuoteStreamKind::kNone;
  }
}

// A listener's own lock, which guards its count maps. The dispatch filters
// quotes and trades by the registry's table (StreamListenerRegistry), kept
// in step with the count maps under the registry's lock.
struct QVStreamListenerLock {
  boost::recursive_mutex mutex;
};

// The listeners' internals, for the dispatch and for tests.
struct StreamListenerAccess {
  static void AddQuoteStreamSymbols(QuorvelStreamListener& l, const _QVSYMBOL* symbols,
                                    uint16_t count, QVStreamRequestType type) {
    l.AddQuoteStreamSymbols(symbols, count, type);
  }
  static void RemoveQuoteStreamSymbols(QuorvelStreamListener& l, const _QVSYMBOL* symbols,
                                       uint16_t count, QVStreamRequestType type) {
    l.RemoveQuoteStreamSymbols(symbols, count, type);
  }
  static void AddMarketMoversKey(QuorvelStreamListener& l, const char* key) {
    l.AddMarketMoversKey(key);
  }
  static void RemoveMarketMoversKey(QuorvelStreamListener& l, const char* key) {
    l.RemoveMarketMoversKey(key);
  }
  static void AddBookSymbol(QuorvelStreamListener& l, uint32_t feed, const _QVSYMBOL& symbol) {
    l.AddBookSymbol(feed, symbol);
  }
  static void RemoveBookSymbol(QuorvelStreamListener& l, uint32_t feed, const _QVSYMBOL& symbol) {
    l.RemoveBookSymbol(feed, symbol);
  }
  static bool ReceivesAll(const QuorvelStreamListener& l) { return l.receiveAll_; }
  // Whether a listener that does not receive everything holds the key of
  // the update's kind. symbolKey is the key of the update's symbol when the
  // caller has made it, else null.
  static bool Accepts(QuorvelStreamListener& l, const _QVSTREAM_UPDATE* record,
                      const std::string_view* symbolKey);
  // The count map of a quote-stream request type; null for the other types.
  static QuorvelStreamListener::CountMap* QuoteStreamMap(QuorvelStreamListener& l,
                                                         QVStreamRequestType requestType);
  static void Deliver(QuorvelStreamListener& l, _QVSTREAM_UPDATE* record,
                      const std::string_view* key) {
    l.DeliverStreamUpdate(record, key);
  }
  // The quote and trade handlers, unfiltered.
  static void CallQuoteHandler(QuorvelStreamListener& l, _QVQUOTESTREAM_QUOTE_UPDATE* update) {
    l.OnQVStreamQuoteUpdate(update);
  }
  static void CallTradeHandler(QuorvelStreamListener& l, _QVQUOTESTREAM_TRADE_UPDATE* update) {
    l.OnQVStreamTradeUpdate(update);
  }
};

// A small number for every key that any listener has counted in its
// quote-stream symbol sets, so that the dispatch finds an update's key once
// and the listeners it is for by that number.
// Numbers are never given back while the registry lives. Open addressing
// with linear probing, at most half full.
class StreamKeyIds {
 public:
  static constexpr uint32_t kNone = StreamKeyHint::kNoId;

  uint32_t Find(std::string_view key) const {
    if (count_ == 0) return kNone;
    const size_t hash = std::hash<std::string_view>{}(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i].id != kNone; i = (i + 1) & mask) {
      if (slots_[i].hash == hash && slots_[i].key == key) return slots_[i].id;
    }
    return kNone;
  }

  size_t Size() const { return count_; }

  uint32_t Intern(std::string_view key) {
    const uint32_t found = Find(key);
    if (found != kNone) return found;
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const size_t hash = std::hash<std::string_view>{}(key);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].id != kNone) i = (i + 1) & mask;
    slots_[i].hash = hash;
    slots_[i].id = static_cast<uint32_t>(count_);
    slots_[i].key.assign(key.data(), key.size());
    return static_cast<uint32_t>(count_++);
  }

 private:
  struct Slot {
    size_t hash = 0;
    uint32_t id = kNone;
    std::string key;
  };

  void Grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (Slot& slot : old) {
      if (slot.id == kNone) continue;
      size_t i = slot.hash & mask;
      while (slots_[i].id != kNone) i = (i + 1) & mask;
      slots_[i] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// Where the filter finds an update's symbol: the record offset of its
// _QVSYMBOL, 0 for kinds without one.
inline size_t StreamUpdateSymbolOffset(uint32_t updateType) {
  switch (updateType) {
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
    case 13:
      return 8;
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return 16;
    default:
      return 0;
  }
}

// The key of an update's symbol: the one given, else made into buffer
// (kSymbolKeyBufferSize bytes) from the symbol at the kind's offset, which
// must not be 0. A record's symbol gives its wire symbol's key unless its
// text was cut (RecordSymbolGivesKey): whoever hands on such a record
// gives the key.
inline std::string_view UpdateSymbolKey(const _QVSTREAM_UPDATE* record,
                                        const std::string_view* given, char* buffer) {
  if (given != nullptr) return *given;
  _QVSYMBOL symbol;
  std::memcpy(
      &symbol,
      reinterpret_cast<const uint8_t*>(record) + StreamUpdateSymbolOffset(record->updateType),
      sizeof symbol);
  return std::string_view(buffer, MakeSymbolKeyText(symbol, buffer));
}

}  // namespace qvlib

#endif  // QV_STREAM_UPDATE_DELIVERY_H
