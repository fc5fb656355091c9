// The last known quote fields and trade fields of one subscribed symbol.
// Quote and trade updates carry only what changed; they are merged here and
// the complete record is delivered from the cache.
#ifndef QV_STREAM_CACHE_H
#define QV_STREAM_CACHE_H

#include <cstdint>
#include <string>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"
#include "streams/StreamUpdateDelivery.h"
#include "wire/TimeConversion.h"

namespace qvlib {

struct StreamQuoteData {
  uint32_t leadCode = 0;
  uint32_t quoteCondition = 0;
  uint32_t bidExchange = 0;
  uint32_t askExchange = 0;
  _QVPRICE bidPrice{};
  _QVPRICE askPrice{};
  uint32_t bidSize = 0;
  uint32_t askSize = 0;
  uint64_t time = 0;  // microseconds since 1970-01-01
};

struct StreamTradeData {
  uint32_t leadCode = 0;
  uint32_t tradeFlags = 0;
  uint32_t tradeConditions[4] = {};
  uint32_t tradeExchange = 0;
  _QVPRICE tradePrice{};
  uint32_t tradeSize = 0;
  uint64_t time = 0;  // microseconds since 1970-01-01
};

class QV_INTERNAL StreamCache {
 public:
  explicit StreamCache(const Sorvanta::LONG_SYMBOL& symbol);
  virtual ~StreamCache();
  StreamCache(const StreamCache&) = delete;
  StreamCache& operator=(const StreamCache&) = delete;

  _QVSYMBOL& GetSymbol() { return symbol_; }
  // The listeners' key of the records' symbol: that of the wire symbol the
  // cache was made for, the same key the subscriptions count it under.
  const std::string& GetRecordKey() const { return recordKey_; }
  // Whether GetSymbol gives that key back (RecordSymbolGivesKey): when not,
  // a queued record carries the key.
  bool RecordSymbolGivesKey() const { return recordSymbolGivesKey_; }
  // What the listeners' dispatch learnt of that key's number.
  StreamKeyHint& GetListenerKeyHint() { return keyHint_; }
  StreamQuoteData& GetQuoteData() { return quote_; }
  StreamTradeData& GetTradeData() { return trade_; }
  // Turns the running times of both kinds into records.
  RunningTimeConverter& GetTimeConverter() { return times_; }

  // The number of subscriptions that hold the cache; no lower bound.
  void AddRef() { ++refCount_; }
  void Release() { --refCount_; }
  uint32_t GetRefCount() const { return refCount_; }

 private:
  _QVSYMBOL symbol_{};
  std::string recordKey_;
  bool recordSymbolGivesKey_ = true;
  StreamKeyHint keyHint_;
  StreamQuoteData quote_;
  StreamTradeData trade_;
  RunningTimeConverter times_;
  uint32_t refCount_ = 0;
};

}  // namespace qvlib

#endif  // QV_STREAM_CACHE_H
