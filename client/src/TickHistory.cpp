// Tick history: the request builders (message 5), the handler of the answer
// (message 6), which expands the delta-encoded trades and quotes into whole
// records, and the cursor class over them.
#include <cstring>

#include "ApiState.h"
#include "HistoryDecode.h"
#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "Session.h"
#include "WireFormat.h"
#include "WireNumbers.h"

// --- builders ---

namespace {

constexpr uint32_t kRequestIdOffset = 35;
constexpr uint32_t kTickQuotesOffset = 43;
constexpr uint32_t kTickTradesOffset = 44;
constexpr uint32_t kTickCursorOffset = 45;
constexpr uint32_t kTickCountOffset = 46;
constexpr uint32_t kTickBeginOffset = 50;
constexpr uint32_t kTickEndOffset = 58;

struct TickRequestFields {
  bool trades;
  bool quotes;
  const _QVTIME* begin = nullptr;
  const _QVTIME* end = nullptr;
  uint32_t count = 0;
  bool hasCursor = false;
  uint32_t cursor = 0;
};

uint64_t StoreTickRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                          const TickRequestFields& f, QVTickHistoryDbResponseCallback callback) {
  if (!qvapi::IsInitialized() || sessionHandle == 0) return 0;
  Session* session = SessionFromHandle(sessionHandle);
  uint8_t body[kTickHistoryRequestSize] = {};
  WriteWireSymbol(symbol, body);
  const uint64_t id = session->NextRequestId();
  StoreU64(body + kRequestIdOffset, id);
  body[kTickQuotesOffset] = f.quotes ? 1 : 0;
  body[kTickTradesOffset] = f.trades ? 1 : 0;
  if (f.hasCursor) body[kTickCursorOffset] = static_cast<uint8_t>(f.cursor);
  StoreU32(body + kTickCountOffset, f.count);
  if (f.begin != nullptr) StoreU64(body + kTickBeginOffset, Helpers::QVTimeToEpochMicros(*f.begin));
  if (f.end != nullptr) StoreU64(body + kTickEndOffset, Helpers::QVTimeToEpochMicros(*f.end));
  session->GetRequests()->Add(id, Request(kTickHistoryRequestType, id, body, sizeof body,
                                          Request::AsCallback(callback), false));
  return id;
}

}  // namespace

uint64_t QVCreateTickHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol, bool includeTrades,
                                      bool includeQuotes, const _QVTIME& begin, const _QVTIME& end,
                                      QVTickHistoryDbResponseCallback callback) {
  TickRequestFields f{includeTrades, includeQuotes};
  f.begin = &begin;
  f.end = &end;
  return StoreTickRequest(session, symbol, f, callback);
}

uint64_t QVCreateTickHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol, bool includeTrades,
                                      bool includeQuotes, const _QVTIME& start,
                                      uint32_t recordCount, QVCursorType cursorType,
                                      QVTickHistoryDbResponseCallback callback) {
  TickRequestFields f{includeTrades, includeQuotes};
  f.begin = &start;
  f.count = recordCount;
  f.hasCursor = true;
  f.cursor = static_cast<uint32_t>(cursorType);
  return StoreTickRequest(session, symbol, f, callback);
}

uint64_t QVCreateTickHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol, bool includeTrades,
                                      bool includeQuotes, uint32_t recordCount,
                                      QVTickHistoryDbResponseCallback callback) {
  TickRequestFields f{includeTrades, includeQuotes};
  f.count = recordCount;
  return StoreTickRequest(session, symbol, f, callback);
}

// --- answer ---

namespace {

constexpr uint8_t kTradeKind = 1;
constexpr uint8_t kQuoteKind = 2;

// Trade fields by mask bit, in their wire order.
constexpr uint8_t kTradePrice = 0x08;
constexpr uint8_t kTradeSize = 0x10;
constexpr uint8_t kTradeExchange = 0x04;
constexpr uint8_t kTradeConditions = 0x20;
// Quote fields by mask bit, in their wire order.
constexpr uint8_t kQuoteBidPrice = 0x10;
constexpr uint8_t kQuoteAskPrice = 0x20;
constexpr uint8_t kQuoteBidSize = 0x40;
constexpr uint8_t kQuoteAskSize = 0x80;
constexpr uint8_t kQuoteBidExchange = 0x04;
constexpr uint8_t kQuoteAskExchange = 0x08;
constexpr uint8_t kQuoteCondition = 0x02;

// Reads the fields of one record from [p, end). Each read fails, leaving the
// cursor failed, when the field does not lie whole within the body: a
// varint whose last available byte still asks for more is cut off too.
class TickCursor {
 public:
  TickCursor(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  bool ok() const { return ok_; }
  const uint8_t* position() const { return p_; }

  uint8_t Byte() {
    if (p_ == end_) return Fail<uint8_t>();
    return *p_++;
  }
  uint64_t Var64() {
    uint64_t v = 0;
    const uint32_t used = DecodeVarUInt64(p_, Left(), v);
    return Take(used) ? v : Fail<uint64_t>();
  }
  uint32_t Var32() {
    uint32_t v = 0;
    const uint32_t used = DecodeVarUInt32(p_, Left(), v);
    return Take(used) ? v : Fail<uint32_t>();
  }
  // A varint mantissa and a precision-code byte.
  _QVPRICE Price() {
    const uint32_t mantissa = Var32();
    const uint8_t code = Byte();
    return MakeQVPrice(mantissa, code);
  }

 private:
  uint32_t Left() const { return ok_ ? static_cast<uint32_t>(end_ - p_) : 0; }
  bool Take(uint32_t used) {
    if (used == 0 || (p_[used - 1] & 0x80) != 0) return false;
    p_ += used;
    return true;
  }
  template <typename T>
  T Fail() {
    ok_ = false;
    p_ = end_;
    return 0;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

}  // namespace

bool DecodeTickHistoryAnswer(const uint8_t* body, uint32_t length, TickHistoryAnswer& answer) {
  if (body == nullptr || length < kHistoryAnswerHeadSize) return false;
  answer.responseType = body[kHistoryAnswerResponseTypeOffset];
  std::memset(&answer.response, 0, sizeof answer.response);
  ReadWireSymbol(body + kHistoryAnswerSymbolOffset, answer.response.symbol);
  answer.response.symbolStatus = body[kHistoryAnswerStatusOffset];
  answer.complete = true;
  answer.records.clear();

  // The announced count only sizes the reservation, and no further than the
  // body's bytes could fill.
  const uint32_t announced = LoadLE32(body + kHistoryAnswerCountOffset);
  const uint32_t fit = (length - kHistoryAnswerHeadSize) / kMinWireTickSize;
  answer.records.reserve(announced < fit ? announced : fit);

  // Each kind keeps its own template and running time for the whole answer:
  // a field whose mask bit is clear keeps the previous record's value.
  _QVTICKHISTORY_RECORD trade;
  _QVTICKHISTORY_RECORD quote;
  std::memset(&trade, 0, sizeof trade);
  std::memset(&quote, 0, sizeof quote);
  trade.recordType = QVTickHistoryRecordTrade;
  quote.recordType = QVTickHistoryRecordQuote;
  uint64_t tradeTime = 0;
  uint64_t quoteTime = 0;
  CachedTimeConverter times;

  const uint8_t* const end = body + length;
  const uint8_t* p = body + kHistoryAnswerHeadSize;
  while (p < end) {
    TickCursor in(p, end);
    const uint8_t kind = in.Byte();
    const uint64_t delta = in.Var64();
    const uint64_t index = in.Var64();
    const uint8_t mask = in.Byte();
    if (!in.ok()) {
      answer.complete = false;
      break;
    }
    if (kind == kTradeKind) {
      // A record cut short ends the decoding, so its template is not used again.
      _QVTICKHISTORY_TRADE& t = trade.trade;
      if (mask & kTradePrice) t.lastPrice = in.Price();
      if (mask & kTradeSize) t.lastSize = in.Var32();
      if (mask & kTradeExchange) t.lastExchange = in.Byte();
      if (mask & kTradeConditions) {
        const uint32_t c = in.Var32();
        for (int i = 0; i < 4; ++i) t.tradeConditions[i] = (c >> (8 * i)) & 0xFF;
      }
      if (!in.ok()) {
        answer.complete = false;
        break;
      }
      tradeTime += delta;
      trade.recordIndex = index;
      trade.dateTime = times.Convert(tradeTime);
      answer.records.push_back(trade);
    } else if (kind == kQuoteKind) {
      _QVTICKHISTORY_QUOTE& q = quote.quote;
      if (mask & kQuoteBidPrice) q.bidPrice = in.Price();
      if (mask & kQuoteAskPrice) q.askPrice = in.Price();
      if (mask & kQuoteBidSize) q.bidSize = in.Var32();
      if (mask & kQuoteAskSize) q.askSize = in.Var32();
      if (mask & kQuoteBidExchange) q.bidExchange = in.Byte();
      if (mask & kQuoteAskExchange) q.askExchange = in.Byte();
      if (mask & kQuoteCondition) q.quoteCondition = in.Byte();
      if (!in.ok()) {
        answer.complete = false;
        break;
      }
      quoteTime += delta;
      quote.recordIndex = index;
      quote.dateTime = times.Convert(quoteTime);
      answer.records.push_back(quote);
    }
    // Any other kind has read its head and adds nothing.
    p = in.position();
  }
  answer.response.recordCount = static_cast<uint32_t>(answer.records.size());
  return true;
}

void ServerConnection::HandleTickHistoryResponse(const uint8_t* body, uint32_t length) {
  if (body == nullptr || length < 8) return;
  const uint64_t id = LoadLE64(body);
  Requests* requests = session_->GetRequests();
  Request request;
  if (!requests->Get(id, request)) return;
  const auto callback = reinterpret_cast<QVTickHistoryDbResponseCallback>(request.GetCallback(0));
  if (callback != nullptr) {
    TickHistoryAnswer answer;
    if (DecodeTickHistoryAnswer(body, length, answer)) {
      callback(id, static_cast<QVTickHistoryResponseType>(answer.responseType), &answer.response,
               answer.records.empty() ? nullptr : answer.records.data());
    }
  }
  requests->Close(id);
}

// --- parser ---

QVTickHistoryDBResponseParser::QVTickHistoryDBResponseParser(_QVTICKHISTORY_RESPONSE* response,
                                                             _QVTICKHISTORY_RECORD* records)
    : response_(response), records_(records), cursor_(0) {}

QVTickHistoryDBResponseParser::~QVTickHistoryDBResponseParser() = default;

bool QVTickHistoryDBResponseParser::IsValid() const {
  return response_ != nullptr && records_ != nullptr && cursor_ < response_->recordCount;
}

bool QVTickHistoryDBResponseParser::MoveToFirstRecord() {
  cursor_ = 0;
  return IsValid();
}

bool QVTickHistoryDBResponseParser::MoveToNextRecord() {
  if (!IsValid()) return false;
  ++cursor_;
  return IsValid();
}

const _QVTICKHISTORY_RECORD* QVTickHistoryDBResponseParser::Current() const {
  return IsValid() ? &records_[cursor_] : nullptr;
}

uint32_t QVTickHistoryDBResponseParser::GetRecordCount() const {
  return response_ != nullptr ? response_->recordCount : 0;
}

QVSymbolStatusType QVTickHistoryDBResponseParser::GetSymbolStatus() const {
  return static_cast<QVSymbolStatusType>(response_ != nullptr ? response_->symbolStatus : 0);
}

const _QVSYMBOL* QVTickHistoryDBResponseParser::GetSymbol() const {
  return response_ != nullptr ? &response_->symbol : nullptr;
}

QVTickHistoryRecordType QVTickHistoryDBResponseParser::GetRecordType() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVTickHistoryRecordType>(r != nullptr ? r->recordType : 0);
}

uint64_t QVTickHistoryDBResponseParser::GetRecordIndex() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? r->recordIndex : 0;
}

_QVTIME QVTickHistoryDBResponseParser::GetRecordDateTime() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? r->dateTime : _QVTIME{};
}

QVExchangeType QVTickHistoryDBResponseParser::GetTradeLastExchange() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVExchangeType>(r != nullptr ? r->trade.lastExchange : 0);
}

const QVTradeConditionType* QVTickHistoryDBResponseParser::GetTradeConditions() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? reinterpret_cast<const QVTradeConditionType*>(r->trade.tradeConditions)
                      : nullptr;
}

QVTradeConditionType QVTickHistoryDBResponseParser::GetTradeCondition(uint32_t index) const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVTradeConditionType>(
      r != nullptr && index < 4 ? r->trade.tradeConditions[index] : 0);
}

_QVPRICE QVTickHistoryDBResponseParser::GetTradeLastPrice() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? r->trade.lastPrice : _QVPRICE{0.0, 0};
}

uint32_t QVTickHistoryDBResponseParser::GetTradeLastSize() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? r->trade.lastSize : 0;
}

QVExchangeType QVTickHistoryDBResponseParser::GetQuoteBidExchange() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVExchangeType>(r != nullptr ? r->quote.bidExchange : 0);
}

QVExchangeType QVTickHistoryDBResponseParser::GetQuoteAskExchange() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVExchangeType>(r != nullptr ? r->quote.askExchange : 0);
}

QVQuoteConditionType QVTickHistoryDBResponseParser::GetQuoteCondition() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVQuoteConditionType>(r != nullptr ? r->quote.quoteCondition : 0);
}

_QVPRICE QVTickHistoryDBResponseParser::GetQuoteBidPrice() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? r->quote.bidPrice : _QVPRICE{0.0, 0};
}

_QVPRICE QVTickHistoryDBResponseParser::GetQuoteAskPrice() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? r->quote.askPrice : _QVPRICE{0.0, 0};
}

uint32_t QVTickHistoryDBResponseParser::GetQuoteBidSize() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? r->quote.bidSize : 0;
}

uint32_t QVTickHistoryDBResponseParser::GetQuoteAskSize() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? r->quote.askSize : 0;
}
