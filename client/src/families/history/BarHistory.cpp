// Bar history: the request builders (message 3), the handler of the answer
// (message 4) and the cursor class over the bars.
#include <cstring>

#include "core/ApiState.h"
#include "core/Session.h"
#include "families/history/HistoryDecode.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/SymbolConversion.h"
#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

// --- builders ---

namespace qvlib {

namespace {

constexpr uint32_t kBarTypeOffset = 43;
constexpr uint32_t kBarCursorOffset = 44;
constexpr uint32_t kBarMinutesOffset = 45;
constexpr uint32_t kBarExtendedOffset = 46;
constexpr uint32_t kBarCountOffset = 47;
constexpr uint32_t kBarBeginOffset = 51;
constexpr uint32_t kBarEndOffset = 59;
constexpr uint32_t kRequestIdOffset = 35;

struct BarRequestFields {
  QVBarHistoryType barType;
  uint8_t minutes;
  bool extended;
  const _QVTIME* begin = nullptr;
  const _QVTIME* end = nullptr;
  bool hasCount = false;
  uint32_t count = 0;
  bool hasCursor = false;
  uint32_t cursor = 0;
};

uint64_t StoreBarRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol, const BarRequestFields& f,
                         QVBarHistoryDbResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  uint8_t body[kBarHistoryRequestSize] = {};
  WriteWireSymbol(symbol, body);
  const uint64_t id = session->NextRequestId();
  StoreU64(body + kRequestIdOffset, id);
  body[kBarTypeOffset] = static_cast<uint8_t>(f.barType);
  if (f.hasCursor) body[kBarCursorOffset] = static_cast<uint8_t>(f.cursor);
  body[kBarMinutesOffset] = f.minutes;
  body[kBarExtendedOffset] = f.extended ? 1 : 0;
  if (f.hasCount) StoreU32(body + kBarCountOffset, f.count);
  if (f.begin != nullptr) StoreU64(body + kBarBeginOffset, Helpers::QVTimeToEpochMicros(*f.begin));
  if (f.end != nullptr) StoreU64(body + kBarEndOffset, Helpers::QVTimeToEpochMicros(*f.end));
  session->GetRequests()->Add(id, Request(kBarHistoryRequestType, id, body, sizeof body,
                                          Request::AsCallback(callback), false));
  return id;
}

}  // namespace

}  // namespace qvlib

uint64_t QVCreateBarHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol,
                                     QVBarHistoryType barType, uint8_t minutes,
                                     const _QVTIME& begin, const _QVTIME& end,
                                     bool includeExtendedHours,
                                     QVBarHistoryDbResponseCallback callback) {
  BarRequestFields f{barType, minutes, includeExtendedHours};
  f.begin = &begin;
  f.end = &end;
  return StoreBarRequest(session, symbol, f, callback);
}

uint64_t QVCreateBarHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol,
                                     QVBarHistoryType barType, uint8_t minutes,
                                     const _QVTIME& start, uint32_t recordCount,
                                     QVCursorType cursorType, bool includeExtendedHours,
                                     QVBarHistoryDbResponseCallback callback) {
  BarRequestFields f{barType, minutes, includeExtendedHours};
  f.begin = &start;
  f.hasCount = true;
  f.count = recordCount;
  f.hasCursor = true;
  f.cursor = static_cast<uint32_t>(cursorType);
  return StoreBarRequest(session, symbol, f, callback);
}

uint64_t QVCreateBarHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol,
                                     QVBarHistoryType barType, uint8_t minutes,
                                     uint32_t recordCount, bool includeExtendedHours,
                                     QVBarHistoryDbResponseCallback callback) {
  BarRequestFields f{barType, minutes, includeExtendedHours};
  f.hasCount = true;
  f.count = recordCount;
  return StoreBarRequest(session, symbol, f, callback);
}

// --- answer ---

namespace qvlib {

namespace {

// The bars of a short answer are asked of memory well ahead of their
// reading: many short answers in a row have them in fresh pages, which the
// processor's own prefetching reaches late. A long answer is not helped (the
// stores of its records keep memory busy) and decodes without.
constexpr uint32_t kPrefetchedAnswerBars = 16384;
constexpr uint32_t kPrefetchAheadBars = 56;

// Writes every byte of count records from the count whole bars at in.
template <bool kPrefetch>
void DecodeBars(const uint8_t* in, uint32_t count, _QVBARHISTORY_RECORD* out) {
  CachedTimeConverter times;
  for (uint32_t i = 0; i < count; ++i, in += kWireBarSize, ++out) {
#if defined(__GNUC__)
    if (kPrefetch && i + kPrefetchAheadBars < count) {
      __builtin_prefetch(in + kPrefetchAheadBars * kWireBarSize);
    }
#endif
    out->open = PriceFieldToQVPrice(in);
    out->high = PriceFieldToQVPrice(in + 5);
    out->low = PriceFieldToQVPrice(in + 10);
    out->close = PriceFieldToQVPrice(in + 15);
    out->volume = LoadU64(in + 20);
    out->dateTime = times.Convert(LoadU64(in + 28));
  }
}

}  // namespace

bool DecodeBarHistoryAnswer(const uint8_t* body, uint32_t length, BarHistoryAnswer& answer) {
  if (body == nullptr || length < kHistoryAnswerHeadSize) return false;
  answer.responseType = body[kHistoryAnswerResponseTypeOffset];
  std::memset(&answer.response, 0, sizeof answer.response);
  ReadWireSymbol(body + kHistoryAnswerSymbolOffset, answer.response.symbol);
  answer.response.symbolStatus = static_cast<QVSymbolStatusType>(body[kHistoryAnswerStatusOffset]);

  // Only whole records within the body, and never more than the header
  // announces: the storage is sized by both.
  const uint32_t announced = LoadU32(body + kHistoryAnswerCountOffset);
  const uint32_t present = (length - kHistoryAnswerHeadSize) / kWireBarSize;
  const uint32_t count = announced < present ? announced : present;
  answer.response.recordCount = count;
  answer.records = nullptr;
  if (count == 0) return true;

  // Storage of an earlier answer is written over when it is large enough.
  // Every byte of each record is written below.
  if (count > answer.capacity) {
    answer.storage.reset();
    answer.capacity = 0;
    answer.storage.reset(new _QVBARHISTORY_RECORD[count]);
    answer.capacity = count;
  }
  answer.records = answer.storage.get();
  const uint8_t* in = body + kHistoryAnswerHeadSize;
  if (count <= kPrefetchedAnswerBars) {
    DecodeBars<true>(in, count, answer.records);
  } else {
    DecodeBars<false>(in, count, answer.records);
  }
  return true;
}

}  // namespace qvlib

void ServerConnection::HandleBarHistoryResponse(const uint8_t* body, uint32_t length) {
  struct Family
      : AnswerFamily<QVBarHistoryDbResponseCallback, ScratchAnswerLease<BarHistoryAnswer>> {
    bool Decode(const uint8_t* body, uint32_t length, Answer& lease) {
      return DecodeBarHistoryAnswer(body, length, lease.answer());
    }
    void CallBack(Callback callback, uint64_t id, Answer& lease) {
      BarHistoryAnswer& answer = lease.answer();
      callback(id, static_cast<QVBarHistoryResponseType>(answer.responseType), &answer.response,
               answer.records);
    }
  } family;
  HandleAnswer(session_->GetRequests(), kBarHistoryRequestType + 1, body, length, family);
}

// --- parser ---

QVBarHistoryDbResponseParser::QVBarHistoryDbResponseParser(_QVBARHISTORY_RESPONSE* response,
                                                           _QVBARHISTORY_RECORD* records)
    : response_(response), records_(records), cursor_(0) {}

QVBarHistoryDbResponseParser::QVBarHistoryDbResponseParser(
    const QVBarHistoryDbResponseParser& other) = default;

QVBarHistoryDbResponseParser::~QVBarHistoryDbResponseParser() = default;

bool QVBarHistoryDbResponseParser::IsValid() const {
  // A count without records (a caller's own records) is walked as empty.
  return response_ != nullptr && records_ != nullptr && cursor_ < response_->recordCount;
}

bool QVBarHistoryDbResponseParser::MoveToFirstRecord() {
  cursor_ = 0;
  return IsValid();
}

bool QVBarHistoryDbResponseParser::MoveToNextRecord() {
  if (!IsValid()) return false;
  ++cursor_;
  return IsValid();
}

uint32_t QVBarHistoryDbResponseParser::GetRecordCount() const {
  return response_ != nullptr ? response_->recordCount : 0;
}

QVSymbolStatusType QVBarHistoryDbResponseParser::GetSymbolStatus() const {
  return static_cast<QVSymbolStatusType>(response_ != nullptr ? response_->symbolStatus
                                                              : QVSymbolStatusType{});
}

const _QVSYMBOL* QVBarHistoryDbResponseParser::GetSymbol() const {
  return response_ != nullptr ? &response_->symbol : nullptr;
}

_QVPRICE QVBarHistoryDbResponseParser::GetOpen() const {
  return IsValid() ? records_[cursor_].open : _QVPRICE{0.0, 0};
}

_QVPRICE QVBarHistoryDbResponseParser::GetHigh() const {
  return IsValid() ? records_[cursor_].high : _QVPRICE{0.0, 0};
}

_QVPRICE QVBarHistoryDbResponseParser::GetLow() const {
  return IsValid() ? records_[cursor_].low : _QVPRICE{0.0, 0};
}

_QVPRICE QVBarHistoryDbResponseParser::GetClose() const {
  return IsValid() ? records_[cursor_].close : _QVPRICE{0.0, 0};
}

uint64_t QVBarHistoryDbResponseParser::GetVolume() const {
  return IsValid() ? records_[cursor_].volume : 0;
}

_QVTIME QVBarHistoryDbResponseParser::GetDateTime() const {
  return IsValid() ? records_[cursor_].dateTime : _QVTIME{};
}
