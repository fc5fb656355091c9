// Book stream requests (message 31), their answers (32), and the handlers
// of the book updates: add, change, delete and trade (37, 38, 39, 41),
// decoded by the session's BookSubscriptions, and delete-range (40), which
// needs no cache and is always delivered at once.
#include <cstring>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "families/books/BookSubscriptions.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/StreamUpdateDelivery.h"
#include "wire/TimeConversion.h"
#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr size_t kRequestSize = 109;
constexpr size_t kRequestTypeOffset = 8;
constexpr size_t kRequestSymbolOffset = 9;
constexpr size_t kRequestFeedOffset = 44;
constexpr uint32_t kAnswerSize = 11;
constexpr uint32_t kDeleteRangeSize = 65;

void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

}  // namespace qvlib

uint64_t QVCreateBookStreamRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                                   QVFeedSourceType feedSource, QVStreamRequestType requestType,
                                   QVBookStreamResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  uint8_t body[kRequestSize] = {};
  Sorvanta::LONG_SYMBOL wire{};
  Helpers::ConvertSymbol(symbol, wire);  // used as far as it converts
  std::memcpy(body + kRequestSymbolOffset, &wire, sizeof wire);
  const uint64_t id = session->NextRequestId();
  StoreLE64(body, id);
  body[kRequestTypeOffset] = static_cast<uint8_t>(requestType);
  body[kRequestFeedOffset] = static_cast<uint8_t>(feedSource);
  session->GetRequests()->Add(id, Request(kBookStreamRequestMessage, id, body, sizeof body,
                                          Request::AsCallback(callback), false));
  return id;
}

uint64_t QVCreateBookStreamRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                                   QVStreamRequestType requestType,
                                   QVBookStreamResponseCallback callback) {
  return QVCreateBookStreamRequest(sessionHandle, symbol, QVFeedSourceNasdaqTotalView, requestType,
                                   callback);
}

void ServerConnection::HandleBookStreamResponse(const uint8_t* body, uint32_t length) {
  // The book counts read the head with or without a callback. The book and
  // the request type are the request's own: without it (gone, or another
  // family's) there is nothing to count.
  struct Family : AnswerFamily<QVBookStreamResponseCallback, AnswerBody> {
    explicit Family(Session* session) : session(session) {}
    bool Decode(const uint8_t* body, uint32_t length, AnswerBody& answer) {
      return answer.Take(body, length, kAnswerSize);
    }
    bool Use(uint64_t id, bool, AnswerBody& answer) {
      Request request;
      if (!session->GetRequests()->Get(id, request)) return false;  // timed out meanwhile
      const std::vector<uint8_t>& sent = request.GetBody();
      const uint8_t responseType = answer.bytes[9];
      const uint8_t feedSource = answer.bytes[10];
      // The counts go under the answer's feed source, not the request's.
      if (responseType == QVStreamResponseSuccess && sent.size() >= kRequestFeedOffset) {
        Sorvanta::LONG_SYMBOL symbol;
        std::memcpy(&symbol, sent.data() + kRequestSymbolOffset, sizeof symbol);
        BookSubscriptions* books = session->GetBookSubscriptions();
        if (sent[kRequestTypeOffset] == QVStreamRequestSubscribe) {
          books->Subscribe(feedSource, symbol);
        } else if (sent[kRequestTypeOffset] == QVStreamRequestUnsubscribe) {
          books->Unsubscribe(feedSource, symbol);
        }
      }
      return true;
    }
    void CallBack(Callback callback, uint64_t id, AnswerBody& answer) {
      callback(id, static_cast<QVStreamResponseType>(answer.bytes[9]),
               static_cast<QVFeedSourceType>(answer.bytes[10]));
    }
    Session* session;
  } family(session_);
  HandleAnswer<AnswerHead::Needed>(session_->GetRequests(), kBookStreamResponseMessage, body,
                                   length, family);
}

void ServerConnection::HandleBookAddUpdate(const uint8_t* body, uint32_t length) {
  session_->GetBookSubscriptions()->DeliverUpdate(QVStreamUpdateTypeBookAdd, body, length);
}

void ServerConnection::HandleBookChangeUpdate(const uint8_t* body, uint32_t length) {
  session_->GetBookSubscriptions()->DeliverUpdate(QVStreamUpdateTypeBookChange, body, length);
}

void ServerConnection::HandleBookDeleteUpdate(const uint8_t* body, uint32_t length) {
  session_->GetBookSubscriptions()->DeliverUpdate(QVStreamUpdateTypeBookDelete, body, length);
}

void ServerConnection::HandleBookTradeUpdate(const uint8_t* body, uint32_t length) {
  session_->GetBookSubscriptions()->DeliverUpdate(QVStreamUpdateTypeBookTrade, body, length);
}

void ServerConnection::HandleBookDeleteRangeUpdate(const uint8_t* body, uint32_t length) {
  if (body == nullptr || length < kDeleteRangeSize) return;
  _QVSTREAM_UPDATE record{};
  record.updateType = QVStreamUpdateTypeBookDeleteRange;
  _QVBOOK_DELETE_RANGE_UPDATE& out = record.bookDeleteRange;
  out.feedSource = body[8];
  Sorvanta::LONG_SYMBOL symbol;
  std::memcpy(&symbol, body + 9, sizeof symbol);
  Helpers::ConvertSymbol(symbol, out.symbol);  // used as far as it converts
  out.time = EpochMicrosToTime(LoadU64(body + 44));
  out.side = body[56];
  out.startPosition = LoadU32(body + 57);
  out.endPosition = LoadU32(body + 61);
  // Never through the queue: it reaches the application ahead of the
  // book updates still waiting there.
  DeliverStreamRecord(session_, &record, false);
}
