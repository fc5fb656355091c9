// Quote updates (message 16) and trade updates (message 17): decoded whole,
// merged into the symbol's cache, delivered as complete records.
//
// Both messages: symbol reference (unsigned varint; bit 0 set = a 35-byte
// wire symbol follows, the value shifted right by one is the symbol index),
// change mask (1 byte), time difference (signed varint, microseconds to add
// to the symbol's last time), then one field per set mask bit, bit 0 first.
// A price field is a precision code byte and an unsigned varint mantissa.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "streams/StreamSubscriptions.h"
#include "streams/StreamUpdateDelivery.h"
#include "wire/SymbolConversion.h"
#include "wire/TimeConversion.h"
#include "wire/UpdateReader.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace qvlib {

namespace {

struct UpdateHeader {
  uint32_t index = 0;
  const uint8_t* symbol = nullptr;  // the wire symbol when the update carries one
  uint8_t mask = 0;
  int64_t timeDifference = 0;
};

// A price of a quote or trade update: the precision code, then the
// mantissa as a variable-length number.
inline bool ReadPrice(UpdateReader& in, _QVPRICE& price) {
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

// The whole update, its reader kept to this one function.
bool DecodeUpdate(uint32_t updateType, const uint8_t* body, uint32_t length, UpdateHeader& header,
                  StreamQuoteData& quote, TradeFields& trade) {
  UpdateReader in(body, length);
  if (!DecodeUpdateHeader(in, header)) return false;
  return updateType == QVStreamUpdateTypeQuote ? DecodeQuoteFields(in, header.mask, quote)
                                               : DecodeTradeFields(in, header.mask, trade);
}

// Both merge the update into the cache and write the record's member: every
// byte of the first sizeof(_QVQUOTESTREAM_QUOTE_UPDATE), a trade record's
// unused last byte as zero. The merged values are picked first and then
// stored, field by field, in both places (see Pick).

void MergeQuoteUpdate(StreamCache& cache, uint8_t mask, int64_t timeDifference,
                      const StreamQuoteData& f, _QVQUOTESTREAM_QUOTE_UPDATE& out) {
  StreamQuoteData& q = cache.GetQuoteData();
  StreamQuoteData m;
  m.leadCode = Pick(mask, 0x01, f.leadCode, q.leadCode);
  m.quoteCondition = Pick(mask, 0x02, f.quoteCondition, q.quoteCondition);
  m.bidExchange = Pick(mask, 0x04, f.bidExchange, q.bidExchange);
  m.askExchange = Pick(mask, 0x08, f.askExchange, q.askExchange);
  m.bidPrice = Pick(mask, 0x10, f.bidPrice, q.bidPrice);
  m.askPrice = Pick(mask, 0x20, f.askPrice, q.askPrice);
  m.bidSize = Pick(mask, 0x40, f.bidSize, q.bidSize);
  m.askSize = Pick(mask, 0x80, f.askSize, q.askSize);
  m.time = q.time + static_cast<uint64_t>(timeDifference);
  q.leadCode = m.leadCode;
  q.quoteCondition = m.quoteCondition;
  q.bidExchange = m.bidExchange;
  q.askExchange = m.askExchange;
  q.bidPrice = m.bidPrice;
  q.askPrice = m.askPrice;
  q.bidSize = m.bidSize;
  q.askSize = m.askSize;
  q.time = m.time;

  out.leadCode = m.leadCode;
  out.symbol = cache.GetSymbol();
  out.quoteDatetime = cache.GetTimeConverter().Convert(m.time);
  out.quoteCondition = static_cast<QVQuoteConditionType>(m.quoteCondition);
  out.bidExchange = static_cast<QVExchangeType>(m.bidExchange);
  out.askExchange = static_cast<QVExchangeType>(m.askExchange);
  out.bidPrice = m.bidPrice;
  out.askPrice = m.askPrice;
  out.bidSize = m.bidSize;
  out.askSize = m.askSize;
}

void MergeTradeUpdate(StreamCache& cache, uint8_t mask, int64_t timeDifference,
                      const TradeFields& f, _QVSTREAM_UPDATE& record) {
  _QVQUOTESTREAM_TRADE_UPDATE& out = record.trade;
  StreamTradeData& t = cache.GetTradeData();
  StreamTradeData m;
  m.leadCode = Pick(mask, 0x01, f.data.leadCode, t.leadCode);
  m.tradeFlags = Pick(mask, 0x02, f.data.tradeFlags, t.tradeFlags);
  m.tradeExchange = Pick(mask, 0x04, f.data.tradeExchange, t.tradeExchange);
  m.tradePrice = Pick(mask, 0x08, f.data.tradePrice, t.tradePrice);
  m.tradeSize = Pick(mask, 0x10, f.data.tradeSize, t.tradeSize);
  std::memcpy(m.tradeConditions, t.tradeConditions, sizeof m.tradeConditions);
  if (mask & 0x20) {
    m.tradeConditions[0] = f.firstCondition;
    m.tradeConditions[1] = m.tradeConditions[2] = m.tradeConditions[3] = 0;
  }
  if (mask & 0x40) {
    std::memcpy(m.tradeConditions, f.data.tradeConditions, sizeof m.tradeConditions);
  }
  m.time = t.time + static_cast<uint64_t>(timeDifference);
  t.leadCode = m.leadCode;
  t.tradeFlags = m.tradeFlags;
  t.tradeExchange = m.tradeExchange;
  t.tradePrice = m.tradePrice;
  t.tradeSize = m.tradeSize;
  t.time = m.time;
  std::memcpy(t.tradeConditions, m.tradeConditions, sizeof t.tradeConditions);

  out.leadCode = m.leadCode;
  out.symbol = cache.GetSymbol();
  out.tradeDatetime = cache.GetTimeConverter().Convert(m.time);
  out.tradeFlags = m.tradeFlags;
  std::memcpy(out.tradeConditions, m.tradeConditions, sizeof out.tradeConditions);
  out.tradeExchange = static_cast<QVExchangeType>(m.tradeExchange);
  out.tradePrice = m.tradePrice;
  out.tradeSize = m.tradeSize;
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
  UpdateHeader header;
  StreamQuoteData quote;
  TradeFields trade;
  if (!DecodeUpdate(updateType, body, length, header, quote, trade)) return;

  assert(IsMessageThread(session_->GetServerConnection()));
  const KeptRecordLease lease(*record_, recordInUse_);
  _QVSTREAM_UPDATE& record = lease.record();
  // An update that names its symbol binds the index: a change of the
  // tables, under the lock. Finding and merging only read the tables, which
  // no other thread changes (see the class), so they go without it.
  if (header.symbol != nullptr) {
    Sorvanta::LONG_SYMBOL symbol;
    std::memcpy(&symbol, header.symbol, sizeof symbol);
    std::string indexKey;
    LongSymbolToString(&symbol, indexKey);  // no text form: the empty key, which has no cache
    SetIndexSymbol(header.index, indexKey);
  }
  StreamCache* cache = CacheByIndex(header.index);
  if (cache == nullptr) return;
  record.updateType = static_cast<QVStreamUpdateType>(updateType);
  if (updateType == QVStreamUpdateTypeQuote) {
    MergeQuoteUpdate(*cache, header.mask, header.timeDifference, quote, record.quote);
  } else {
    MergeTradeUpdate(*cache, header.mask, header.timeDifference, trade, record);
  }
  // The listeners' key: made again from the record's symbol when needed,
  // unless that symbol does not give it back; then a copy of the cache's
  // key goes along, since a handler may end the cache's life (one that
  // pumps messages may handle an unsubscription).
  char keyBuffer[kSymbolKeyBufferSize];
  std::string_view key;
  const bool keyFromRecord = cache->RecordSymbolGivesKey();
  if (!keyFromRecord) {
    const std::string& cacheKey = cache->GetRecordKey();
    const size_t n = std::min(cacheKey.size(), sizeof keyBuffer);
    std::memcpy(keyBuffer, cacheKey.data(), n);
    key = std::string_view(keyBuffer, n);
  }
  StreamKeyHint hint = cache->GetListenerKeyHint();
  const StreamKeyHint before = hint;
  DeliverStreamRecord(session_, &record, true, kQuoteTradeRecordBytes,
                      keyFromRecord ? nullptr : &key, &hint, !keyFromRecord);
  if (hint == before) return;
  // Seldom: the dispatch learnt something of the key. The cache may have
  // gone, or the index been bound to another symbol, meanwhile. The record
  // is as it was delivered: a nested delivery builds in a record of its own.
  if (keyFromRecord) key = UpdateSymbolKey(&record, nullptr, keyBuffer);
  cache = CacheByIndex(header.index);
  if (cache != nullptr && cache->GetRecordKey() == key) cache->GetListenerKeyHint() = hint;
}

}  // namespace qvlib

void ServerConnection::HandleQuoteUpdate(const uint8_t* body, uint32_t length) {
  session_->GetStreamSubscriptions()->DeliverUpdate(QVStreamUpdateTypeQuote, body, length);
  ServerConnectionAccess::CountReceivedMessage(*this, QVSessionTotalRecvedQuoteUpdates);
}

void ServerConnection::HandleTradeUpdate(const uint8_t* body, uint32_t length) {
  session_->GetStreamSubscriptions()->DeliverUpdate(QVStreamUpdateTypeTrade, body, length);
  ServerConnectionAccess::CountReceivedMessage(*this, QVSessionTotalRecvedTradeUpdates);
}
