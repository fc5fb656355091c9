// Quote-stream requests (message 14), their answers (message 15) and the
// answer's cursor class.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/StreamSubscriptions.h"
#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr size_t kRequestHeadSize = 11;
constexpr size_t kAnswerHeadSize = 12;
constexpr size_t kAnswerItemSize = 36;
constexpr size_t kRecordHeadSize = sizeof(_QVQUOTESTREAM_RESPONSE);
constexpr size_t kRecordItemSize = sizeof(_QVQUOTESTREAM_RESPONSE_ITEM);

void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The request of message 14 with room for the symbols, which the caller
// writes at kRequestHeadSize + 35 x i.
uint64_t StoreRequest(Session* session, std::vector<uint8_t>& body, uint16_t count,
                      uint32_t requestType, QVQuoteStreamResponseCallback callback) {
  const uint64_t id = session->NextRequestId();
  StoreLE64(body.data(), id);
  StoreLE16(body.data() + 8, count);
  body[10] = static_cast<uint8_t>(requestType);
  session->GetRequests()->Add(id, Request(kQuoteStreamRequestMessage, id, body.data(), body.size(),
                                          Request::AsCallback(callback), false));
  return id;
}

}  // namespace

uint64_t CreateQuoteStreamRequestFromWire(Session* session, const Sorvanta::LONG_SYMBOL* symbols,
                                          uint16_t count, uint32_t requestType,
                                          QVQuoteStreamResponseCallback callback) {
  if (!qvapi::IsInitialized() || session == nullptr) return 0;
  std::vector<uint8_t> body(kRequestHeadSize + sizeof(Sorvanta::LONG_SYMBOL) * count);
  if (count != 0) {
    std::memcpy(body.data() + kRequestHeadSize, symbols, sizeof(Sorvanta::LONG_SYMBOL) * count);
  }
  return StoreRequest(session, body, count, requestType, callback);
}

}  // namespace qvlib

uint64_t QVCreateQuoteStreamRequest(uint64_t sessionHandle, _QVSYMBOL* symbols, uint16_t count,
                                    QVStreamRequestType requestType,
                                    QVQuoteStreamResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  std::vector<uint8_t> body(kRequestHeadSize + sizeof(Sorvanta::LONG_SYMBOL) * count);
  for (uint16_t i = 0; i < count; ++i) {
    Sorvanta::LONG_SYMBOL wire{};
    Helpers::ConvertSymbol(symbols[i], wire);
    std::memcpy(body.data() + kRequestHeadSize + sizeof wire * i, &wire, sizeof wire);
  }
  return StoreRequest(session.get(), body, count, requestType, callback);
}

void ServerConnection::HandleQuoteStreamResponse(const uint8_t* body, uint32_t length) {
  struct Answer {
    uint8_t requestType = 0;
    uint8_t responseCode = 0;
    uint16_t count = 0;
    std::vector<Sorvanta::LONG_SYMBOL> symbols;
    std::vector<uint8_t> record;
  };
  // The subscription counts read the head with or without a callback; an
  // answer whose request is gone still moves them.
  struct Family : AnswerFamily<QVQuoteStreamResponseCallback, Answer> {
    explicit Family(Session* session) : session(session) {}
    bool Decode(const uint8_t* body, uint32_t length, Answer& answer) {
      if (length < kAnswerHeadSize) return false;
      answer.requestType = body[8];
      answer.responseCode = body[9];
      // The count the service announces, cut to the items actually present.
      const size_t present = (length - kAnswerHeadSize) / kAnswerItemSize;
      const uint16_t count = static_cast<uint16_t>(std::min<size_t>(LoadU16(body + 10), present));
      answer.count = count;
      answer.symbols.resize(count);
      answer.record.assign(kRecordHeadSize + kRecordItemSize * count, 0);
      _QVQUOTESTREAM_RESPONSE head{};
      head.responseType = static_cast<QVStreamResponseType>(answer.responseCode);
      head.itemCount = count;
      std::memcpy(answer.record.data(), &head, sizeof head);
      for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* item = body + kAnswerHeadSize + kAnswerItemSize * i;
        std::memcpy(&answer.symbols[i], item, sizeof(Sorvanta::LONG_SYMBOL));
        _QVQUOTESTREAM_RESPONSE_ITEM out{};
        Helpers::ConvertSymbol(answer.symbols[i], out.symbol);
        out.symbolStatus = static_cast<QVSymbolStatusType>(item[sizeof(Sorvanta::LONG_SYMBOL)]);
        std::memcpy(answer.record.data() + kRecordHeadSize + kRecordItemSize * i, &out, sizeof out);
      }
      return true;
    }
    bool Use(uint64_t id, bool, Answer& answer) {
      StreamSubscriptions* subscriptions = session->GetStreamSubscriptions();
      const bool counted = subscriptions->TakeAnswer(id);
      switch (counted ? answer.requestType : 0) {
        case QVStreamRequestSubscribe:
        case QVStreamRequestSubscribeQuotesOnly:
        case QVStreamRequestSubscribeTradesOnly:
          subscriptions->Subscribe(answer.symbols, answer.requestType);
          break;
        case QVStreamRequestUnsubscribe:
        case QVStreamRequestUnsubscribeQuotesOnly:
        case QVStreamRequestUnsubscribeTradesOnly:
          subscriptions->Unsubscribe(answer.symbols, answer.requestType);
          break;
        default:
          break;
      }
      return true;
    }
    void CallBack(Callback callback, uint64_t id, Answer& answer) {
      callback(id, static_cast<QVStreamResponseType>(answer.responseCode),
               reinterpret_cast<_QVQUOTESTREAM_RESPONSE*>(answer.record.data()), answer.count);
    }
    Session* session;
  } family(session_);
  HandleAnswer<AnswerHead::NeededWhenGone>(session_->GetRequests(), kQuoteStreamRequestMessage + 1,
                                           body, length, family);
}

// --- QVQuoteStreamResponseParser ---

QVQuoteStreamResponseParser::QVQuoteStreamResponseParser(_QVQUOTESTREAM_RESPONSE* response)
    : response_(response), index_(0) {}

QVQuoteStreamResponseParser::QVQuoteStreamResponseParser(const QVQuoteStreamResponseParser& other)
    : response_(other.response_), index_(other.index_) {}

QVQuoteStreamResponseParser& QVQuoteStreamResponseParser::operator=(
    const QVQuoteStreamResponseParser& other) {
  response_ = other.response_;
  index_ = other.index_;
  return *this;
}

QVQuoteStreamResponseParser::~QVQuoteStreamResponseParser() = default;

QVStreamResponseType QVQuoteStreamResponseParser::GetResponseType() const {
  if (response_ == nullptr) return static_cast<QVStreamResponseType>(0);
  return static_cast<QVStreamResponseType>(response_->responseType);
}

_QVSYMBOL* QVQuoteStreamResponseParser::GetSymbol() const {
  if (response_ == nullptr) return nullptr;
  uint8_t* items = reinterpret_cast<uint8_t*>(response_) + kRecordHeadSize;
  return &reinterpret_cast<_QVQUOTESTREAM_RESPONSE_ITEM*>(items + kRecordItemSize * index_)->symbol;
}

QVSymbolStatusType QVQuoteStreamResponseParser::GetSymbolStatus() const {
  if (response_ == nullptr) return static_cast<QVSymbolStatusType>(0);
  const uint8_t* items = reinterpret_cast<const uint8_t*>(response_) + kRecordHeadSize;
  uint32_t status;
  std::memcpy(&status, items + kRecordItemSize * index_ + sizeof(_QVSYMBOL), sizeof status);
  return static_cast<QVSymbolStatusType>(status);
}

void QVQuoteStreamResponseParser::MoveToBeginning() { index_ = 0; }

bool QVQuoteStreamResponseParser::MoveToFirstDataItem() {
  if (response_ == nullptr || response_->itemCount == 0) return false;
  index_ = 0;
  return true;
}

bool QVQuoteStreamResponseParser::MoveToNextDataItem() {
  if (response_ == nullptr) return false;
  if (static_cast<uint32_t>(index_) + 1 >= response_->itemCount) return false;
  ++index_;
  return true;
}
