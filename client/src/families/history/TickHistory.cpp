// Tick history: the request builders (message 5), the handler of the answer
// (message 6), which expands the delta-encoded trades and quotes into whole
// records, and the cursor class over them.
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "families/history/HistoryDecode.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/SymbolConversion.h"
#include "wire/UpdateReader.h"
#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QV_TICK_WIDE 1
#endif

using namespace qvlib;

// --- builders ---

namespace qvlib {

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
  if (!qvapi::IsInitialized()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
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

}  // namespace qvlib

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

namespace qvlib {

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

using TickRecords = RecordArray<_QVTICKHISTORY_RECORD>;

#if defined(__GNUC__)
#define QV_TICK_INLINE inline __attribute__((always_inline))
#else
#define QV_TICK_INLINE inline
#endif

// The running values of each kind, kept naturally aligned apart from the
// packed output records: a record is written field by field from them, so
// no wide copy ever reads back the narrow unaligned stores just made into a
// packed template (which stalls the copy on every record).
struct TradeRun {
  double price = 0.0;
  uint32_t decimals = 0;
  uint32_t size = 0;
  uint32_t exchange = 0;
  uint32_t conditions = 0;  // four one-byte conditions, first in the low byte
  uint64_t time = 0;
};

struct QuoteRun {
  double bid = 0.0;
  double ask = 0.0;
  uint32_t bidDecimals = 0;
  uint32_t askDecimals = 0;
  uint32_t bidSize = 0;
  uint32_t askSize = 0;
  uint32_t bidExchange = 0;
  uint32_t askExchange = 0;
  uint32_t condition = 0;
  uint64_t time = 0;
};

// The time caches of one answer. Each kind converts its times with a cache
// of its own: the two running times need not lie in the same hour, and one
// cache shared by both would miss on every change of kind.
struct TickTimes {
  CachedTimeConverter trade;
  CachedTimeConverter quote;
};

// The running state of one answer: each kind keeps its own values and
// running time for the whole answer (a field whose mask bit is clear keeps
// the previous record's value of that kind). A decoding loop works on a
// copy of its own, which the compiler can keep in registers: through a
// reference every value would be read again after each byte that a record
// stores, since such a store may alias anything.
struct TickState {
  TradeRun trade;
  QuoteRun quote;
  TickTimes* times;
};

// Writes every byte of a record from the running values.
QV_TICK_INLINE void EmitTrade(TickState& st, uint64_t delta, uint64_t index,
                              _QVTICKHISTORY_RECORD* out) {
  const TradeRun& t = st.trade;
  st.trade.time += delta;
  out->recordType = QVTickHistoryRecordTrade;
  out->recordIndex = index;
  out->dateTime = st.times->trade.Convert(st.trade.time);
  _QVTICKHISTORY_TRADE& o = out->trade;
  o.lastExchange = static_cast<QVExchangeType>(t.exchange);
  o.tradeConditions[0] = static_cast<QVTradeConditionType>(t.conditions & 0xFF);
  o.tradeConditions[1] = static_cast<QVTradeConditionType>((t.conditions >> 8) & 0xFF);
  o.tradeConditions[2] = static_cast<QVTradeConditionType>((t.conditions >> 16) & 0xFF);
  o.tradeConditions[3] = static_cast<QVTradeConditionType>(t.conditions >> 24);
  o.lastPrice.value = t.price;
  o.lastPrice.precision = static_cast<uint8_t>(t.decimals);
  o.lastSize = t.size;
  std::memset(o.reserved, 0, sizeof o.reserved);
}

QV_TICK_INLINE void EmitQuote(TickState& st, uint64_t delta, uint64_t index,
                              _QVTICKHISTORY_RECORD* out) {
  const QuoteRun& q = st.quote;
  st.quote.time += delta;
  out->recordType = QVTickHistoryRecordQuote;
  out->recordIndex = index;
  out->dateTime = st.times->quote.Convert(st.quote.time);
  _QVTICKHISTORY_QUOTE& o = out->quote;
  o.bidExchange = static_cast<QVExchangeType>(q.bidExchange);
  o.askExchange = static_cast<QVExchangeType>(q.askExchange);
  o.quoteCondition = static_cast<QVQuoteConditionType>(q.condition);
  o.bidPrice.value = q.bid;
  o.bidPrice.precision = static_cast<uint8_t>(q.bidDecimals);
  o.askPrice.value = q.ask;
  o.askPrice.precision = static_cast<uint8_t>(q.askDecimals);
  o.bidSize = q.bidSize;
  o.askSize = q.askSize;
}

// A price of a tick: the mantissa as a variable-length number, then the
// precision code.
void ReadPrice(UpdateReader& in, double& value, uint32_t& decimals) {
  uint32_t mantissa = 0;
  uint8_t code = 0;
  if (!in.VarUInt32(mantissa) || !in.Byte(code)) return;
  const _QVPRICE price = MakeQVPrice(mantissa, code);
  value = price.value;
  decimals = price.precision;
}

// A one-byte field kept in a wider running value.
void ReadByte(UpdateReader& in, uint32_t& value) {
  uint8_t b = 0;
  if (in.Byte(b)) value = b;
}

// Bytes that the fast path needs ahead of a record: the longest record it
// takes (varints of at most 8 bytes) plus the 8-byte load of its last varint
// fits in 64.
constexpr ptrdiff_t kFastTickSpan = 64;

// Reads a varint of at most 8 bytes at p without a bounds check (the
// caller knows 8 bytes lie ahead): one load, the terminator found by its
// clear bit 7, the 7-bit groups packed together without a branch. Returns
// the bytes it takes, or 0 for a longer varint (the value is then
// meaningless), which the checked path reads instead. The value is the one
// DecodeVarUInt64 gives, and its low 32 bits the one DecodeVarUInt32 gives.
QV_TICK_INLINE uint32_t PeekVar(const uint8_t* p, uint64_t& value) {
  const uint64_t x = LoadU64(p);
  const uint64_t stops = ~x & 0x8080808080808080ULL;
  // Bits up to the terminator's bit 7, without the continuation flags.
  uint64_t g = x & (stops ^ (stops - 1)) & 0x7F7F7F7F7F7F7F7FULL;
  g = (g & 0x007F007F007F007FULL) | ((g & 0x7F007F007F007F00ULL) >> 1);
  g = (g & 0x00003FFF00003FFFULL) | ((g & 0x3FFF00003FFF0000ULL) >> 2);
  g = (g & 0x000000000FFFFFFFULL) | ((g & 0x0FFFFFFF00000000ULL) >> 4);
  value = g;
  return stops == 0 ? 0 : static_cast<uint32_t>(__builtin_ctzll(stops)) / 8 + 1;
}

// Field readers of the fast path: no bounds check (the caller knows
// kFastTickSpan bytes lie ahead). Each returns the position after its
// field; a varint longer than 8 bytes clears ok.
QV_TICK_INLINE const uint8_t* FastVar32(const uint8_t* q, uint32_t& field, bool& ok) {
  uint64_t v = 0;
  const uint32_t n = PeekVar(q, v);
  ok &= n != 0;
  field = static_cast<uint32_t>(v);
  return q + n;
}

QV_TICK_INLINE const uint8_t* FastPrice(const uint8_t* q, double& value, uint32_t& decimals,
                                        bool& ok) {
  uint64_t v = 0;
  const uint32_t n = PeekVar(q, v);
  ok &= n != 0;
  const uint8_t code = q[n];
  value = PriceToDouble(static_cast<uint32_t>(v), code);
  decimals = PrecisionCodeToDecimals(code);
  return q + n + 1;
}

// The fields of a trade or a quote whose mask is kMask, in wire order:
// one reader per selected field and nothing for the others. Masks vary
// from record to record, so instead of a branch per mask bit (mostly
// mispredicted) the record takes one indirect call through a table of
// these, one entry per combination of the bits that the kind uses.
template <uint8_t kMask>
const uint8_t* TradeFields(const uint8_t* q, TradeRun& t, bool& ok) {
  if constexpr ((kMask & kTradePrice) != 0) q = FastPrice(q, t.price, t.decimals, ok);
  if constexpr ((kMask & kTradeSize) != 0) q = FastVar32(q, t.size, ok);
  if constexpr ((kMask & kTradeExchange) != 0) t.exchange = *q++;
  if constexpr ((kMask & kTradeConditions) != 0) q = FastVar32(q, t.conditions, ok);
  return q;
}

template <uint8_t kMask>
const uint8_t* QuoteFields(const uint8_t* q, QuoteRun& r, bool& ok) {
  if constexpr ((kMask & kQuoteBidPrice) != 0) q = FastPrice(q, r.bid, r.bidDecimals, ok);
  if constexpr ((kMask & kQuoteAskPrice) != 0) q = FastPrice(q, r.ask, r.askDecimals, ok);
  if constexpr ((kMask & kQuoteBidSize) != 0) q = FastVar32(q, r.bidSize, ok);
  if constexpr ((kMask & kQuoteAskSize) != 0) q = FastVar32(q, r.askSize, ok);
  if constexpr ((kMask & kQuoteBidExchange) != 0) r.bidExchange = *q++;
  if constexpr ((kMask & kQuoteAskExchange) != 0) r.askExchange = *q++;
  if constexpr ((kMask & kQuoteCondition) != 0) r.condition = *q++;
  return q;
}

// Trades use mask bits 0x04 to 0x20, quotes 0x02 to 0x80; other bits are
// ignored, as on the checked path.
constexpr uint32_t kTradeMaskShift = 2;
constexpr uint32_t kTradeMaskCombinations = 16;
constexpr uint32_t kQuoteMaskShift = 1;
constexpr uint32_t kQuoteMaskCombinations = 128;
static_assert(((kTradePrice | kTradeSize | kTradeExchange | kTradeConditions) >> kTradeMaskShift) ==
                  kTradeMaskCombinations - 1,
              "trade mask bits are contiguous");
static_assert(((kQuoteBidPrice | kQuoteAskPrice | kQuoteBidSize | kQuoteAskSize |
                kQuoteBidExchange | kQuoteAskExchange | kQuoteCondition) >>
               kQuoteMaskShift) == kQuoteMaskCombinations - 1,
              "quote mask bits are contiguous");

using TradeFieldsFn = const uint8_t* (*)(const uint8_t*, TradeRun&, bool&);
using QuoteFieldsFn = const uint8_t* (*)(const uint8_t*, QuoteRun&, bool&);

template <size_t... I>
constexpr std::array<TradeFieldsFn, sizeof...(I)> MakeTradeTable(std::index_sequence<I...>) {
  return {{&TradeFields<static_cast<uint8_t>(I << kTradeMaskShift)>...}};
}
template <size_t... I>
constexpr std::array<QuoteFieldsFn, sizeof...(I)> MakeQuoteTable(std::index_sequence<I...>) {
  return {{&QuoteFields<static_cast<uint8_t>(I << kQuoteMaskShift)>...}};
}

constexpr std::array<TradeFieldsFn, kTradeMaskCombinations> kTradeFields =
    MakeTradeTable(std::make_index_sequence<kTradeMaskCombinations>());
constexpr std::array<QuoteFieldsFn, kQuoteMaskCombinations> kQuoteFields =
    MakeQuoteTable(std::make_index_sequence<kQuoteMaskCombinations>());

// Decodes the record at p, which has at least kFastTickSpan bytes ahead,
// into slot, and counts it. False when a varint is longer than 8 bytes: the
// record is then read again by the checked path. Only running values that
// the record's mask selects have been written by then, and the checked path
// sets each of them again from its own bytes; nothing else has changed.
QV_TICK_INLINE bool DecodeTickFast(const uint8_t*& p, TickState& st, _QVTICKHISTORY_RECORD* slot,
                                   size_t& count) {
  const uint8_t* q = p;
  const uint8_t kind = *q++;
  uint64_t delta = 0;
  uint64_t index = 0;
  const uint32_t deltaBytes = PeekVar(q, delta);
  if (deltaBytes == 0) return false;
  q += deltaBytes;
  const uint32_t indexBytes = PeekVar(q, index);
  if (indexBytes == 0) return false;
  q += indexBytes;
  const uint8_t mask = *q++;
  bool ok = true;
  if (kind == kTradeKind) {
    q = kTradeFields[(mask >> kTradeMaskShift) & (kTradeMaskCombinations - 1)](q, st.trade, ok);
    if (!ok) return false;
    EmitTrade(st, delta, index, slot);
    ++count;
  } else if (kind == kQuoteKind) {
    q = kQuoteFields[(mask >> kQuoteMaskShift) & (kQuoteMaskCombinations - 1)](q, st.quote, ok);
    if (!ok) return false;
    EmitQuote(st, delta, index, slot);
    ++count;
  }
  // Any other kind has read its head and adds nothing.
  p = q;
  return true;
}

// Decodes records while kFastTickSpan bytes lie ahead of the next one;
// returns the position of the first record not taken. The position, the
// running values and the record count are kept in locals for the loop (see
// TickState).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
const uint8_t*
DecodeTicksFast(const uint8_t* p, const uint8_t* end, TickState& state, TickRecords& records,
                size_t limit) {
  TickState st = state;
  size_t count = records.size();
  _QVTICKHISTORY_RECORD* slots = records.data();
  size_t room = records.capacity();
  while (end - p >= kFastTickSpan) {
    if (count == room) {
      records.SetWritten(count);
      records.MakeRoom(limit);
      slots = records.data();
      room = records.capacity();
    }
    if (!DecodeTickFast(p, st, slots + count, count)) break;
  }
  records.SetWritten(count);
  state = st;
  return p;
}

// --- wide path ---
//
// On processors with AVX2 and BMI2 a record is read from one 64-byte window:
// the ends of all its varints come from one bit map of the window's bytes
// whose bit 7 is clear, each varint's length is a trailing-zero count in that
// map, and its value one bit extraction. The field walk adds each field's
// length under its mask bit turned into an all-ones or all-zeros word, so
// the only branch per record is on its kind. The processor is asked once, at
// run time: the same binary runs where these instructions are missing.
#if defined(QV_TICK_WIDE)

// Bytes that the wide path needs ahead of a record: its 64-byte window, and
// the 8-byte loads of the fields that start in the window's last bytes. A
// field position is kept within the window, so no load passes it by more.
constexpr ptrdiff_t kWideTickSpan = 72;

// Every function of the path carries the instructions it may use: a
// function without them cannot inline one that has them.
#define QV_WIDE inline __attribute__((always_inline, target("avx2,bmi,bmi2")))

// Bit i set when byte i of the window ends a varint.
QV_WIDE uint64_t VarintEnds(const uint8_t* p) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const uint64_t more =
      static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
      (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32);
  return ~more;
}

// Bytes of the varint at pos (65 when none ends within the window).
QV_WIDE uint32_t VarLength(uint64_t ends, uint32_t pos) {
  return static_cast<uint32_t>(_tzcnt_u64(ends >> (pos & 63))) + 1;
}

// Nonzero when a varint is longer than the 8 bytes one load takes.
QV_WIDE uint32_t TooLong(uint32_t length) { return (length - 1) >> 3; }

// The value of the varint of `length` bytes (at most 8) at p: the same
// value, and low 32 bits, as the checked readers give.
QV_WIDE uint64_t VarValue(const uint8_t* p, uint32_t length) {
  return _pext_u64(_bzhi_u64(LoadU64(p), length * 8), 0x7F7F7F7F7F7F7F7FULL);
}

// All ones when `bit` of mask is set, else zero.
QV_WIDE uint32_t Present(uint32_t mask, uint8_t bit) {
  return 0u - static_cast<uint32_t>((mask & bit) != 0);
}

// `fresh` where present is all ones, else `old`; written with bit
// operations, because g++ turns a conditional expression back into a branch
// (mispredicted as often as the mask bits vary).
QV_WIDE uint32_t Choose(uint32_t present, uint32_t fresh, uint32_t old) {
  return (fresh & present) | (old & ~present);
}

QV_WIDE double Choose(uint32_t present, double fresh, double old) {
  const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(present)));
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, &fresh, sizeof a);
  std::memcpy(&b, &old, sizeof b);
  const uint64_t bits = (a & wide) | (b & ~wide);
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// A price field at pos: its mantissa varint and the precision code after it.
struct WidePrice {
  uint32_t pos;
  uint32_t length;  // of the varint
};

QV_WIDE void TakePrice(const uint8_t* p, WidePrice f, uint32_t present, double& value,
                       uint32_t& decimals) {
  const uint32_t mantissa = static_cast<uint32_t>(VarValue(p + (f.pos & 63), f.length));
  const uint8_t code = p[(f.pos + f.length) & 63];
  value = Choose(present, PriceToDouble(mantissa, code), value);
  decimals = Choose(present, PrecisionCodeToDecimals(code), decimals);
}

QV_WIDE uint32_t TakeVar32(const uint8_t* p, uint32_t pos, uint32_t length, uint32_t present,
                           uint32_t old) {
  return Choose(present, static_cast<uint32_t>(VarValue(p + (pos & 63), length)), old);
}

// Decodes the record at p, which has kWideTickSpan bytes ahead, into slot,
// and counts it. False, with nothing changed, when a varint is longer than
// 8 bytes: the caller reads that record on another path.
QV_WIDE bool DecodeTickWide(const uint8_t*& p, TickState& st, _QVTICKHISTORY_RECORD* slot,
                            size_t& count) {
  const uint64_t ends = VarintEnds(p);
  const uint32_t deltaLength = VarLength(ends, 1);
  const uint32_t indexPos = 1 + deltaLength;
  const uint32_t indexLength = VarLength(ends, indexPos);
  const uint32_t maskPos = indexPos + indexLength;
  uint32_t tooLong = TooLong(deltaLength) | TooLong(indexLength);
  const uint8_t kind = p[0];
  const uint32_t mask = p[maskPos & 63];
  uint32_t pos = maskPos + 1;
  if (kind == kTradeKind) {
    const uint32_t hasPrice = Present(mask, kTradePrice);
    const uint32_t hasSize = Present(mask, kTradeSize);
    const uint32_t hasExchange = Present(mask, kTradeExchange);
    const uint32_t hasConditions = Present(mask, kTradeConditions);
    const WidePrice price{pos, VarLength(ends, pos)};
    pos += hasPrice & (price.length + 1);
    const uint32_t sizePos = pos;
    const uint32_t sizeLength = VarLength(ends, pos);
    pos += hasSize & sizeLength;
    const uint32_t exchangePos = pos;
    pos += hasExchange & 1;
    const uint32_t conditionsPos = pos;
    const uint32_t conditionsLength = VarLength(ends, pos);
    pos += hasConditions & conditionsLength;
    tooLong |= (hasPrice & TooLong(price.length)) | (hasSize & TooLong(sizeLength)) |
               (hasConditions & TooLong(conditionsLength));
    if (tooLong != 0) return false;
    TradeRun& t = st.trade;
    TakePrice(p, price, hasPrice, t.price, t.decimals);
    t.size = TakeVar32(p, sizePos, sizeLength, hasSize, t.size);
    t.exchange = Choose(hasExchange, p[exchangePos & 63], t.exchange);
    t.conditions = TakeVar32(p, conditionsPos, conditionsLength, hasConditions, t.conditions);
    EmitTrade(st, VarValue(p + 1, deltaLength), VarValue(p + (indexPos & 63), indexLength), slot);
    ++count;
  } else if (kind == kQuoteKind) {
    const uint32_t hasBid = Present(mask, kQuoteBidPrice);
    const uint32_t hasAsk = Present(mask, kQuoteAskPrice);
    const uint32_t hasBidSize = Present(mask, kQuoteBidSize);
    const uint32_t hasAskSize = Present(mask, kQuoteAskSize);
    const uint32_t hasBidExchange = Present(mask, kQuoteBidExchange);
    const uint32_t hasAskExchange = Present(mask, kQuoteAskExchange);
    const uint32_t hasCondition = Present(mask, kQuoteCondition);
    const WidePrice bid{pos, VarLength(ends, pos)};
    pos += hasBid & (bid.length + 1);
    const WidePrice ask{pos, VarLength(ends, pos)};
    pos += hasAsk & (ask.length + 1);
    const uint32_t bidSizePos = pos;
    const uint32_t bidSizeLength = VarLength(ends, pos);
    pos += hasBidSize & bidSizeLength;
    const uint32_t askSizePos = pos;
    const uint32_t askSizeLength = VarLength(ends, pos);
    pos += hasAskSize & askSizeLength;
    const uint32_t bidExchangePos = pos;
    pos += hasBidExchange & 1;
    const uint32_t askExchangePos = pos;
    pos += hasAskExchange & 1;
    const uint32_t conditionPos = pos;
    pos += hasCondition & 1;
    tooLong |= (hasBid & TooLong(bid.length)) | (hasAsk & TooLong(ask.length)) |
               (hasBidSize & TooLong(bidSizeLength)) | (hasAskSize & TooLong(askSizeLength));
    if (tooLong != 0) return false;
    QuoteRun& q = st.quote;
    TakePrice(p, bid, hasBid, q.bid, q.bidDecimals);
    TakePrice(p, ask, hasAsk, q.ask, q.askDecimals);
    q.bidSize = TakeVar32(p, bidSizePos, bidSizeLength, hasBidSize, q.bidSize);
    q.askSize = TakeVar32(p, askSizePos, askSizeLength, hasAskSize, q.askSize);
    q.bidExchange = Choose(hasBidExchange, p[bidExchangePos & 63], q.bidExchange);
    q.askExchange = Choose(hasAskExchange, p[askExchangePos & 63], q.askExchange);
    q.condition = Choose(hasCondition, p[conditionPos & 63], q.condition);
    EmitQuote(st, VarValue(p + 1, deltaLength), VarValue(p + (indexPos & 63), indexLength), slot);
    ++count;
  } else if (tooLong != 0) {
    return false;
  }
  // Any other kind has read its head and adds nothing.
  p += pos;
  return true;
}

// Decodes records while the wide window fits in the body, as
// DecodeTicksFast does with its span.
__attribute__((noinline, target("avx2,bmi,bmi2"))) const uint8_t* DecodeTicksWide(
    const uint8_t* p, const uint8_t* end, TickState& state, TickRecords& records, size_t limit) {
  TickState st = state;
  size_t count = records.size();
  _QVTICKHISTORY_RECORD* slots = records.data();
  size_t room = records.capacity();
  while (end - p >= kWideTickSpan) {
    if (count == room) {
      records.SetWritten(count);
      records.MakeRoom(limit);
      slots = records.data();
      room = records.capacity();
    }
    if (!DecodeTickWide(p, st, slots + count, count)) break;
  }
  records.SetWritten(count);
  state = st;
  return p;
}

#undef QV_WIDE

bool WideTicksSupported() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  return supported;
}

#else

bool WideTicksSupported() { return false; }
const uint8_t* DecodeTicksWide(const uint8_t* p, const uint8_t*, TickState&, TickRecords&, size_t) {
  return p;
}

#endif

// One record near the end of the body, every read checked; null when the
// record is cut short. Out of line, so that the fast paths' loop keeps its
// registers.
[[gnu::noinline]] const uint8_t* DecodeTickChecked(const uint8_t* p, const uint8_t* end,
                                                   TickState& st, TickRecords& records,
                                                   size_t limit) {
  UpdateReader in(p, static_cast<uint32_t>(end - p));
  uint8_t kind = 0;
  uint64_t delta = 0;
  uint64_t index = 0;
  uint8_t mask = 0;
  in.Byte(kind);
  in.VarUInt64(delta);
  in.VarUInt64(index);
  in.Byte(mask);
  if (!in.ok()) return nullptr;
  // A record cut short ends the decoding, so its running values are not
  // used again.
  if (kind == kTradeKind) {
    TradeRun& t = st.trade;
    if (mask & kTradePrice) ReadPrice(in, t.price, t.decimals);
    if (mask & kTradeSize) in.VarUInt32(t.size);
    if (mask & kTradeExchange) ReadByte(in, t.exchange);
    if (mask & kTradeConditions) in.VarUInt32(t.conditions);
    if (!in.ok()) return nullptr;
    EmitTrade(st, delta, index, records.Append(limit));
  } else if (kind == kQuoteKind) {
    QuoteRun& q = st.quote;
    if (mask & kQuoteBidPrice) ReadPrice(in, q.bid, q.bidDecimals);
    if (mask & kQuoteAskPrice) ReadPrice(in, q.ask, q.askDecimals);
    if (mask & kQuoteBidSize) in.VarUInt32(q.bidSize);
    if (mask & kQuoteAskSize) in.VarUInt32(q.askSize);
    if (mask & kQuoteBidExchange) ReadByte(in, q.bidExchange);
    if (mask & kQuoteAskExchange) ReadByte(in, q.askExchange);
    if (mask & kQuoteCondition) ReadByte(in, q.condition);
    if (!in.ok()) return nullptr;
    EmitQuote(st, delta, index, records.Append(limit));
  }
  // Any other kind has read its head and adds nothing.
  return p + in.used();
}

}  // namespace

bool TickDecodePathSupported(TickDecodePath path) {
  return path == TickDecodePath::Portable || WideTicksSupported();
}

bool DecodeTickHistoryAnswer(const uint8_t* body, uint32_t length, TickHistoryAnswer& answer) {
  return DecodeTickHistoryAnswer(
      body, length, answer, WideTicksSupported() ? TickDecodePath::Wide : TickDecodePath::Portable);
}

bool DecodeTickHistoryAnswer(const uint8_t* body, uint32_t length, TickHistoryAnswer& answer,
                             TickDecodePath path) {
  if (body == nullptr || length < kHistoryAnswerHeadSize) return false;
  answer.responseType = body[kHistoryAnswerResponseTypeOffset];
  std::memset(&answer.response, 0, sizeof answer.response);
  ReadWireSymbol(body + kHistoryAnswerSymbolOffset, answer.response.symbol);
  answer.response.symbolStatus = static_cast<QVSymbolStatusType>(body[kHistoryAnswerStatusOffset]);
  answer.complete = true;
  answer.records.clear();

  // The announced count only sizes the reservation, and no further than the
  // body's bytes could fill.
  const uint32_t announced = LoadU32(body + kHistoryAnswerCountOffset);
  const uint32_t fit = (length - kHistoryAnswerHeadSize) / kMinWireTickSize;
  answer.records.reserve(announced < fit ? announced : fit);
  // Every record takes at least kMinWireTickSize bytes, so the records never
  // outnumber the limit.
  const size_t limit = fit;

  TickTimes times;
  TickState st{};
  st.times = &times;
  const uint8_t* const end = body + length;
  const uint8_t* p = body + kHistoryAnswerHeadSize;
  const bool wide = path == TickDecodePath::Wide && WideTicksSupported();
  while (p < end) {
    if (wide) p = DecodeTicksWide(p, end, st, answer.records, limit);
    // Far from the end of the body no read can pass it: the fast path.
    p = DecodeTicksFast(p, end, st, answer.records, limit);
    if (p >= end) break;
    // Near the end (or for a varint longer than 8 bytes) every read is checked.
    p = DecodeTickChecked(p, end, st, answer.records, limit);
    if (p == nullptr) {
      answer.complete = false;
      break;
    }
  }
  answer.response.recordCount = static_cast<uint32_t>(answer.records.size());
  return true;
}

}  // namespace qvlib

void ServerConnection::HandleTickHistoryResponse(const uint8_t* body, uint32_t length) {
  struct Family
      : AnswerFamily<QVTickHistoryDbResponseCallback, ScratchAnswerLease<TickHistoryAnswer>> {
    bool Decode(const uint8_t* body, uint32_t length, Answer& lease) {
      return DecodeTickHistoryAnswer(body, length, lease.answer());
    }
    void CallBack(Callback callback, uint64_t id, Answer& lease) {
      TickHistoryAnswer& answer = lease.answer();
      callback(id, static_cast<QVTickHistoryResponseType>(answer.responseType), &answer.response,
               answer.records.empty() ? nullptr : answer.records.data());
    }
  } family;
  HandleAnswer(session_->GetRequests(), kTickHistoryRequestType + 1, body, length, family);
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
  return static_cast<QVSymbolStatusType>(response_ != nullptr ? response_->symbolStatus
                                                              : QVSymbolStatusType{});
}

const _QVSYMBOL* QVTickHistoryDBResponseParser::GetSymbol() const {
  return response_ != nullptr ? &response_->symbol : nullptr;
}

QVTickHistoryRecordType QVTickHistoryDBResponseParser::GetRecordType() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVTickHistoryRecordType>(r != nullptr ? r->recordType
                                                           : QVTickHistoryRecordType{});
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
  return static_cast<QVExchangeType>(r != nullptr ? r->trade.lastExchange : QVExchangeType{});
}

const QVTradeConditionType* QVTickHistoryDBResponseParser::GetTradeConditions() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return r != nullptr ? reinterpret_cast<const QVTradeConditionType*>(r->trade.tradeConditions)
                      : nullptr;
}

QVTradeConditionType QVTickHistoryDBResponseParser::GetTradeCondition(uint32_t index) const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVTradeConditionType>(
      r != nullptr && index < 4 ? r->trade.tradeConditions[index] : QVTradeConditionType{});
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
  return static_cast<QVExchangeType>(r != nullptr ? r->quote.bidExchange : QVExchangeType{});
}

QVExchangeType QVTickHistoryDBResponseParser::GetQuoteAskExchange() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVExchangeType>(r != nullptr ? r->quote.askExchange : QVExchangeType{});
}

QVQuoteConditionType QVTickHistoryDBResponseParser::GetQuoteCondition() const {
  const _QVTICKHISTORY_RECORD* r = Current();
  return static_cast<QVQuoteConditionType>(r != nullptr ? r->quote.quoteCondition
                                                        : QVQuoteConditionType{});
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
