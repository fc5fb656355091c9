// Quote updates (message 16) and trade updates (message 17): decoded whole,
// merged into the symbol's cache, delivered as complete records.
//
// Both messages: symbol reference (unsigned varint; bit 0 set = a 35-byte
// wire symbol follows, the value shifted right by one is the symbol index),
// change mask (1 byte), time difference (signed varint, microseconds to add
// to the symbol's last time), then one field per set mask bit, bit 0 first.
// A price field is a precision code byte and an unsigned varint mantissa.
#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <cstring>
#include <memory>

#include "ServerConnection.h"
#include "Session.h"
#include "StreamSubscriptions.h"
#include "StreamUpdateDelivery.h"
#include "SymbolConversion.h"
#include "TimeConversion.h"
#include "UpdateReader.h"
#include "WireNumbers.h"

namespace {

struct UpdateHeader {
  uint32_t index = 0;
  const uint8_t* symbol = nullptr;  // the wire symbol when the update carries one
  uint8_t mask = 0;
  int64_t timeDifference = 0;
};

// A price of a quote or trade update: the precision code, then the
// mantissa as a variable-length number.
bool ReadPrice(UpdateReader& in, _QVPRICE& price) {
  uint8_t code = 0;
  uint32_t mantissa = 0;
  if (!in.Byte(code) || !in.VarUInt32(mantissa)) return false;
  price = MakeQVPrice(mantissa, code);
  return true;
}

bool DecodeUpdateHeader(UpdateReader& in, UpdateHeader& header) {
  uint32_t reference = 0;
  if (!in.VarUInt32(reference)) return false;
  header.index = reference >> 1;
  if ((reference & 1) != 0) {
    header.symbol = in.Bytes(sizeof(Sorvanta::LONG_SYMBOL));
    if (header.symbol == nullptr) return false;
  }
  return in.Byte(header.mask) && in.VarInt64(header.timeDifference);
}

bool DecodeQuoteFields(UpdateReader& in, uint8_t mask, StreamQuoteData& f) {
  uint8_t b = 0;
  if ((mask & 0x01) && in.Byte(b)) f.leadCode = b;
  if ((mask & 0x02) && in.Byte(b)) f.quoteCondition = b;
  if ((mask & 0x04) && in.Byte(b)) f.bidExchange = b;
  if ((mask & 0x08) && in.Byte(b)) f.askExchange = b;
  if (mask & 0x10) ReadPrice(in, f.bidPrice);
  if (mask & 0x20) ReadPrice(in, f.askPrice);
  if (mask & 0x40) in.VarUInt32(f.bidSize);
  if (mask & 0x80) in.VarUInt32(f.askSize);
  return in.ok();
}

struct TradeFields {
  StreamTradeData data;
  uint32_t firstCondition = 0;
};

bool DecodeTradeFields(UpdateReader& in, uint8_t mask, TradeFields& f) {
  uint8_t b = 0;
  if ((mask & 0x01) && in.Byte(b)) f.data.leadCode = b;
  if (mask & 0x02) in.LE32(f.data.tradeFlags);
  if ((mask & 0x04) && in.Byte(b)) f.data.tradeExchange = b;
  if (mask & 0x08) ReadPrice(in, f.data.tradePrice);
  if (mask & 0x10) in.VarUInt32(f.data.tradeSize);
  if ((mask & 0x20) && in.Byte(b)) f.firstCondition = b;
  if (mask & 0x40) {
    if (const uint8_t* c = in.Bytes(4)) {
      for (int i = 0; i < 4; ++i) f.data.tradeConditions[i] = c[i];
    }
  }
  return in.ok();
}

// Both merge the update into the cache and write the record's member: every
// byte of the first sizeof(_QVQUOTESTREAM_QUOTE_UPDATE), a trade record's
// unused last byte as zero.
void MergeQuoteUpdate(StreamCache& cache, uint8_t mask, int64_t timeDifference,
                      const StreamQuoteData& f, _QVQUOTESTREAM_QUOTE_UPDATE& out) {
  StreamQuoteData& q = cache.GetQuoteData();
  if (mask & 0x01) q.leadCode = f.leadCode;
  if (mask & 0x02) q.quoteCondition = f.quoteCondition;
  if (mask & 0x04) q.bidExchange = f.bidExchange;
  if (mask & 0x08) q.askExchange = f.askExchange;
  if (mask & 0x10) q.bidPrice = f.bidPrice;
  if (mask & 0x20) q.askPrice = f.askPrice;
  if (mask & 0x40) q.bidSize = f.bidSize;
  if (mask & 0x80) q.askSize = f.askSize;
  q.time += static_cast<uint64_t>(timeDifference);

  out.leadCode = q.leadCode;
  out.symbol = cache.GetSymbol();
  out.quoteDatetime = EpochMicrosToTime(q.time);
  out.quoteCondition = static_cast<QVQuoteConditionType>(q.quoteCondition);
  out.bidExchange = static_cast<QVExchangeType>(q.bidExchange);
  out.askExchange = static_cast<QVExchangeType>(q.askExchange);
  out.bidPrice = q.bidPrice;
  out.askPrice = q.askPrice;
  out.bidSize = q.bidSize;
  out.askSize = q.askSize;
}

void MergeTradeUpdate(StreamCache& cache, uint8_t mask, int64_t timeDifference,
                      const TradeFields& f, _QVSTREAM_UPDATE& record) {
  _QVQUOTESTREAM_TRADE_UPDATE& out = record.trade;
  StreamTradeData& t = cache.GetTradeData();
  if (mask & 0x01) t.leadCode = f.data.leadCode;
  if (mask & 0x02) t.tradeFlags = f.data.tradeFlags;
  if (mask & 0x04) t.tradeExchange = f.data.tradeExchange;
  if (mask & 0x08) t.tradePrice = f.data.tradePrice;
  if (mask & 0x10) t.tradeSize = f.data.tradeSize;
  if (mask & 0x20) {
    t.tradeConditions[0] = f.firstCondition;
    t.tradeConditions[1] = t.tradeConditions[2] = t.tradeConditions[3] = 0;
  }
  if (mask & 0x40) std::memcpy(t.tradeConditions, f.data.tradeConditions, sizeof t.tradeConditions);
  t.time += static_cast<uint64_t>(timeDifference);

  out.leadCode = t.leadCode;
  out.symbol = cache.GetSymbol();
  out.tradeDatetime = EpochMicrosToTime(t.time);
  out.tradeFlags = t.tradeFlags;
  std::memcpy(out.tradeConditions, t.tradeConditions, sizeof out.tradeConditions);
  out.tradeExchange = static_cast<QVExchangeType>(t.tradeExchange);
  out.tradePrice = t.tradePrice;
  out.tradeSize = t.tradeSize;
  std::memset(record.member + sizeof out, 0,
              sizeof(_QVQUOTESTREAM_QUOTE_UPDATE) - sizeof(_QVQUOTESTREAM_TRADE_UPDATE));
}

}  // namespace

void StreamSubscriptions::DeliverUpdate(uint32_t updateType, const uint8_t* body, uint32_t length) {
  if (body == nullptr ||
      (updateType != QVStreamUpdateTypeTrade && updateType != QVStreamUpdateTypeQuote)) {
    return;
  }
  // The whole message is decoded before anything changes: a cut-off or
  // malformed update neither binds its symbol nor touches the cache.
  UpdateReader in(body, length);
  UpdateHeader header;
  if (!DecodeUpdateHeader(in, header)) return;
  StreamQuoteData quote;
  TradeFields trade;
  const bool decoded = updateType == QVStreamUpdateTypeQuote
                           ? DecodeQuoteFields(in, header.mask, quote)
                           : DecodeTradeFields(in, header.mask, trade);
  if (!decoded) return;

  // The kept record, or a zeroed one of this call's own while the kept one
  // is being delivered.
  struct KeptRecordLease {
    explicit KeptRecordLease(std::atomic<bool>& inUse)
        : inUse_(inUse), owner(!inUse.exchange(true, std::memory_order_acquire)) {}
    ~KeptRecordLease() {
      if (owner) inUse_.store(false, std::memory_order_release);
    }
    std::atomic<bool>& inUse_;
    const bool owner;
  } lease(recordInUse_);
  std::unique_ptr<_QVSTREAM_UPDATE> nested;
  if (!lease.owner) nested.reset(new _QVSTREAM_UPDATE());
  _QVSTREAM_UPDATE& record = lease.owner ? *record_ : *nested;
  // A copy of the cache's key: a handler may end the cache's life (one that
  // pumps messages may handle an unsubscription).
  char keyBuffer[kSymbolKeyBufferSize];
  std::string_view key;
  StreamKeyHint hint;
  bool found = false;
  bool queueKey = false;
  {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (header.symbol != nullptr) {
      Sorvanta::LONG_SYMBOL symbol;
      std::memcpy(&symbol, header.symbol, sizeof symbol);
      std::string indexKey;
      LongSymbolToString(&symbol, indexKey);  // no text form: the empty key, which has no cache
      SetIndexSymbol(header.index, indexKey);
    }
    if (StreamCache* cache = CacheByIndex(header.index)) {
      found = true;
      const std::string& cacheKey = cache->GetRecordKey();
      const size_t n = std::min(cacheKey.size(), sizeof keyBuffer);
      std::memcpy(keyBuffer, cacheKey.data(), n);
      key = std::string_view(keyBuffer, n);
      hint = cache->GetListenerKeyHint();
      queueKey = !cache->RecordSymbolGivesKey();
      record.updateType = static_cast<QVStreamUpdateType>(updateType);
      if (updateType == QVStreamUpdateTypeQuote) {
        MergeQuoteUpdate(*cache, header.mask, header.timeDifference, quote, record.quote);
      } else {
        MergeTradeUpdate(*cache, header.mask, header.timeDifference, trade, record);
      }
    }
  }
  if (!found) return;
  const StreamKeyHint before = hint;
  DeliverStreamRecord(session_, &record, true, kQuoteTradeRecordBytes, &key, &hint, queueKey);
  if (hint == before) return;
  // Seldom: the dispatch learnt something of the key. The cache may have
  // gone, or the index been bound to another symbol, meanwhile.
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  StreamCache* cache = CacheByIndex(header.index);
  if (cache != nullptr && cache->GetRecordKey() == key) cache->GetListenerKeyHint() = hint;
}

void ServerConnection::HandleQuoteUpdate(const uint8_t* body, uint32_t length) {
  session_->GetStreamSubscriptions()->DeliverUpdate(QVStreamUpdateTypeQuote, body, length);
  CountReceivedMessage(QVSessionTotalRecvedQuoteUpdates);
}

void ServerConnection::HandleTradeUpdate(const uint8_t* body, uint32_t length) {
  session_->GetStreamSubscriptions()->DeliverUpdate(QVStreamUpdateTypeTrade, body, length);
  CountReceivedMessage(QVSessionTotalRecvedTradeUpdates);
}
