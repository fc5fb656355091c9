// Market movers: the database and stream request builders (messages 7 and
// 9), the handlers of their answers (8 and 10) and of the table updates the
// service pushes (11, delivered as stream update type 4).
#include <cstring>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "families/lists/MarketMoversKey.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/StreamSubscriptions.h"
#include "streams/StreamUpdateDelivery.h"
#include "wire/TextHelpers.h"
#include "wire/TimeConversion.h"
#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr size_t kKeyFieldSize = 84;
constexpr size_t kDbRequestSize = 8 + kKeyFieldSize;
constexpr size_t kStreamRequestSize = 9 + kKeyFieldSize;

// One wire entry of a table, in messages 8 and 11.
constexpr size_t kWireEntrySize = 161;
constexpr size_t kEntryCount = 30;
constexpr size_t kWireTextSize = 100;

// Message 8: id, code, 64 bytes not read, the key, the entries.
constexpr size_t kDbAnswerKeyOffset = 73;
constexpr size_t kDbAnswerEntriesOffset = 93;
constexpr size_t kDbAnswerSize = kDbAnswerEntriesOffset + kEntryCount * kWireEntrySize;
static_assert(kDbAnswerSize == 4923, "message 8 is 4,923 bytes");

// Message 10: id, a byte not read, the code.
constexpr size_t kStreamAnswerSize = 10;

// Message 11: the key, the entries, the time of the update.
constexpr size_t kUpdateEntriesOffset = 20;
constexpr size_t kUpdateTimeOffset = kUpdateEntriesOffset + kEntryCount * kWireEntrySize;
constexpr size_t kUpdateSize = kUpdateTimeOffset + 8;
static_assert(kUpdateSize == 4858, "message 11 is 4,858 bytes");

// The bytes of a type-4 record the update writes; the rest stays zero.
constexpr size_t kUpdateRecordBytes =
    offsetof(_QVSTREAM_UPDATE, member) + sizeof(_QVMARKET_MOVERS_STREAM_UPDATE);

uint64_t StoreRequest(uint64_t sessionHandle, uint32_t messageType, const char* key,
                      const uint8_t* requestType, Request::Callback callback) {
  if (!qvapi::IsInitialized() || key == nullptr) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  const uint64_t id = session->NextRequestId();
  std::vector<uint8_t> body(requestType != nullptr ? kStreamRequestSize : kDbRequestSize, 0);
  StoreU64(body.data(), id);
  size_t keyOffset = 8;
  if (requestType != nullptr) body[keyOffset++] = *requestType;
  // At most 20 characters: the rest of the field stays zero, so the text is
  // always ended inside it.
  const std::string_view cut = MarketMoversKey(key);
  std::memcpy(body.data() + keyOffset, cut.data(), cut.size());
  session->GetRequests()->Add(id,
                              Request(messageType, id, body.data(), body.size(), callback, false));
  return id;
}

// One wire entry into a public one. textUnits: how many text units the
// entry may fill (99 in a database answer, so that the text is always
// ended, 100 in an update).
void ConvertEntry(const uint8_t* wire, uint32_t textUnits, _QVMARKET_MOVERS_ITEM& item) {
  Sorvanta::LONG_SYMBOL symbol;
  std::memcpy(&symbol, wire, sizeof symbol);
  Helpers::ConvertSymbol(symbol, item.symbol);
  item.price1 = MakeQVPrice(LoadU32(wire + 35), wire[39]);
  item.price2 = MakeQVPrice(LoadU32(wire + 40), wire[44]);
  item.value = LoadU64(wire + 45);
  item.time = EpochMicrosToTime(LoadU64(wire + 53));
  CopyCharsToUint16(item.text, wire + 61, textUnits);
}

}  // namespace

}  // namespace qvlib

uint64_t QVCreateMarketMoversDbRequest(uint64_t session, const char* key,
                                       QVMarketMoversDbResponseCallback callback) {
  return StoreRequest(session, kMarketMoversDbRequestMessage, key, nullptr,
                      Request::AsCallback(callback));
}

uint64_t QVCreateMarketMoversStreamRequest(uint64_t session, const char* key,
                                           QVStreamRequestType requestType,
                                           QVMarketMoversStreamResponseCallback callback) {
  const uint8_t type = static_cast<uint8_t>(requestType);
  return StoreRequest(session, kMarketMoversStreamRequestMessage, key, &type,
                      Request::AsCallback(callback));
}

void ServerConnection::HandleMarketMoversDbResponse(const uint8_t* body, uint32_t length) {
  struct Table {
    uint8_t code = 0;
    _QVMARKET_MOVERSDB_RESPONSE record;
  };
  struct Family : AnswerFamily<QVMarketMoversDbResponseCallback, Table> {
    bool Decode(const uint8_t* body, uint32_t length, Table& table) {
      // A failure carries no entries that are read; a success must hold all
      // 30. Anything shorter is dropped whole.
      if (length < kDbAnswerEntriesOffset) return false;
      const uint8_t code = body[8];
      if (code == QVMarketMoversDbResponseSuccess && length < kDbAnswerSize) return false;
      _QVMARKET_MOVERSDB_RESPONSE* record = &table.record;
      std::memset(record, 0, sizeof table.record);
      table.code = code;
      record->responseType = code;
      std::memcpy(record->key, body + kDbAnswerKeyOffset, sizeof record->key);
      if (code == QVMarketMoversDbResponseSuccess) {
        for (size_t i = 0; i < kEntryCount; ++i) {
          ConvertEntry(body + kDbAnswerEntriesOffset + kWireEntrySize * i, kWireTextSize - 1,
                       record->items[i]);
        }
      }
      return true;
    }
    void CallBack(Callback callback, uint64_t id, Table& table) {
      callback(id, static_cast<QVMarketMoversDbResponseType>(table.code), &table.record);
    }
  } family;
  HandleAnswer(session_->GetRequests(), kMarketMoversDbRequestMessage + 1, body, length, family);
}

void ServerConnection::HandleMarketMoversStreamResponse(const uint8_t* body, uint32_t length) {
  // The subscription counts read the head with or without a callback.
  struct Family : AnswerFamily<QVMarketMoversStreamResponseCallback, AnswerBody> {
    explicit Family(Session* session) : session(session) {}
    bool Decode(const uint8_t* body, uint32_t length, AnswerBody& answer) {
      return answer.Take(body, length, kStreamAnswerSize);
    }
    bool Use(uint64_t id, bool, AnswerBody& answer) {
      const uint8_t code = answer.bytes[9];
      // Every readable answer confirms a re-sent subscription, a refusal too
      // (it is then not sent again); one that a later login sent again since
      // is not counted.
      StreamSubscriptions* subscriptions = session->GetStreamSubscriptions();
      const bool counted = subscriptions->TakeAnswer(id);
      if (code != QVStreamResponseSuccess) return true;
      // What was subscribed is what the request asked for: its own stored body.
      Request request;
      if (counted && session->GetRequests()->Get(id, request) &&
          request.GetBody().size() >= kStreamRequestSize) {
        const std::vector<uint8_t>& sent = request.GetBody();
        const std::string_view key = MarketMoversKeyField(sent.data() + 9);
        if (sent[8] == QVStreamRequestSubscribe) {
          subscriptions->SubscribeMarketMovers(key);
        } else if (sent[8] == QVStreamRequestUnsubscribe) {
          subscriptions->UnsubscribeMarketMovers(key);
        }
      }
      return true;
    }
    void CallBack(Callback callback, uint64_t id, AnswerBody& answer) {
      const uint8_t code = answer.bytes[9];
      if (code != QVStreamResponseSuccess) {
        callback(id, static_cast<QVStreamResponseType>(code), nullptr);
        return;
      }
      _QVMARKET_MOVERS_STREAM_RESPONSE record{};
      record.responseType = code;
      callback(id, static_cast<QVStreamResponseType>(code), &record);
    }
    Session* session;
  } family(session_);
  HandleAnswer<AnswerHead::Needed>(session_->GetRequests(), kMarketMoversStreamRequestMessage + 1,
                                   body, length, family);
}

void ServerConnection::HandleMarketMoversUpdate(const uint8_t* body, uint32_t length) {
  // A table cut short is dropped whole: nothing of it is delivered.
  if (body == nullptr || length < kUpdateSize) return;
  _QVSTREAM_UPDATE storage;
  _QVSTREAM_UPDATE* record = &storage;
  std::memset(record, 0, sizeof storage);
  record->updateType = QVStreamUpdateTypeTopMarketMovers;
  auto* update = reinterpret_cast<_QVMARKET_MOVERS_STREAM_UPDATE*>(record->member);
  std::memcpy(update->key, body, sizeof update->key);
  for (size_t i = 0; i < kEntryCount; ++i) {
    ConvertEntry(body + kUpdateEntriesOffset + kWireEntrySize * i, kWireTextSize, update->items[i]);
  }
  update->updateTime = EpochMicrosToTime(LoadU64(body + kUpdateTimeOffset));
  // Always at once on this thread, never through the stream queue.
  DeliverStreamRecord(session_, record, false, kUpdateRecordBytes);
}
