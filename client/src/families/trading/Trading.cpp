// Trading: the seven builders (messages 100 to 112), the handlers of their
// answers (101 to 113) and the pushed trade execution (114).
//
// The trading records are the service's and opaque here: requests carry
// them byte for byte, and answers hand the application pointers into the
// received body. An answer to a request without a callback only closes it.
// Every fixed part is read only when the body holds it whole (a shorter
// answer is dropped and its request left to time out), a series
// never counts more records than the body holds, and a list of message
// texts ends before the first message that is not complete.
#include "families/trading/Trading.h"

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/TextHelpers.h"
#include "wire/WireFormat.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr uint32_t kAccountListRequest = 100;
constexpr uint32_t kBalancesRequest = 102;
constexpr uint32_t kOrderListRequest = 104;
constexpr uint32_t kPositionListRequest = 106;
constexpr uint32_t kOrderRequest = 108;
constexpr uint32_t kOrderModifyRequest = 110;
constexpr uint32_t kOrderCancelRequest = 112;

constexpr size_t kIdSize = 8;
constexpr size_t kAccountSize = sizeof(_QVTRADING_ACCOUNT);
constexpr size_t kOrderSize = sizeof(_QVTRADING_ORDER);

// Answer layouts: the account follows the id, then one byte the library
// skips, then the answer's own part.
constexpr size_t kAccountOffset = kIdSize;
constexpr size_t kAfterAccount = kAccountOffset + kAccountSize + 1;  // 149
constexpr size_t kAccountListCountOffset = 9;
constexpr size_t kAccountListRecords = 11;
constexpr size_t kSeriesCountOffset = kAfterAccount;                                // 149
constexpr size_t kSeriesRecords = kSeriesCountOffset + 4;                           // 153
constexpr size_t kOrderOffset = kAfterAccount;                                      // 149
constexpr size_t kOrderMessages = kOrderOffset + kOrderSize;                        // 334
constexpr size_t kModifyTextOffset = kAfterAccount;                                 // 149
constexpr size_t kModifyOrderOffset = kModifyTextOffset + kTradingModifyTextBytes;  // 199
constexpr size_t kModifyMessages = kModifyOrderOffset + kOrderSize;                 // 384

static_assert(kOrderMessages == 334, "order answer messages at 334");
static_assert(kModifyMessages == 384, "modify answer messages at 384");

// Stores a trading request with the encrypt flag of its type. Orders and
// their changes are reported when a reconnection drops them.
uint64_t StoreTradingRequest(uint64_t sessionHandle, uint32_t type,
                             std::initializer_list<std::pair<const void*, size_t>> parts,
                             Request::Callback callback) {
  if (!qvapi::IsInitialized()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  const uint64_t id = session->NextRequestId();
  std::vector<uint8_t> body(kIdSize);
  StoreU64(body.data(), id);
  for (const auto& part : parts) {
    const uint8_t* bytes = static_cast<const uint8_t*>(part.first);
    body.insert(body.end(), bytes, bytes + part.second);
  }
  Request request(type, id, body.data(), body.size(), callback, type != kAccountListRequest);
  request.SetReportedWhenDropped(type == kOrderRequest || type == kOrderModifyRequest ||
                                 type == kOrderCancelRequest);
  session->GetRequests()->Add(id, request);
  return id;
}

// A trading answer is read in place once it holds its fixed part; one
// too short for it is dropped, the request left to time out.
template <typename Fn, size_t kFixedSize>
struct TradingFamily : AnswerFamily<Fn, AnswerBody> {
  bool Decode(const uint8_t* body, uint32_t length, AnswerBody& answer) {
    return answer.Take(body, length, kFixedSize);
  }
};

const _QVTRADING_ACCOUNT& AccountAt(const uint8_t* body) {
  return *reinterpret_cast<const _QVTRADING_ACCOUNT*>(body + kAccountOffset);
}

const _QVTRADING_ORDER& OrderAt(const uint8_t* body, size_t offset) {
  return *reinterpret_cast<const _QVTRADING_ORDER*>(body + offset);
}

// The whole records of a series: the announced count, bounded by what the
// body holds after its start.
uint32_t WholeRecords(uint64_t announced, uint32_t length, size_t start, size_t recordSize) {
  const uint64_t present = length > start ? (length - start) / recordSize : 0;
  return static_cast<uint32_t>(announced < present ? announced : present);
}

}  // namespace

void DecodeTradingMessages(const uint8_t* body, uint32_t length, size_t offset,
                           TradingMessages& out) {
  out.Clear();
  if (body == nullptr || length < offset + 2) return;
  const uint16_t announced = LoadU16(body + offset);
  size_t pos = offset + 2;
  // Each message takes at least its 2-byte length, which bounds the
  // reservation by the body and not by the service's count.
  const size_t room = (length - pos) / 2;
  out.texts.reserve(announced < room ? announced : room);
  for (uint16_t i = 0; i < announced; ++i) {
    if (length - pos < 2) break;
    const uint16_t bytes = LoadU16(body + pos);
    if (length - pos - 2 < bytes) break;  // not complete: it and the rest are left out
    const uint32_t units = bytes / 2u;
    std::vector<QVWCHAR> text(units + 1u, 0);
    CopyWireUint16ToUint16(text.data(), body + pos + 2, units);
    out.texts.push_back(std::move(text));
    pos += 2u + bytes;
  }
  out.pointers.reserve(out.texts.size());
  for (const std::vector<QVWCHAR>& text : out.texts) out.pointers.push_back(text.data());
}

}  // namespace qvlib

// --- builders ---

uint64_t QVCreateTradingAccountListRequest(uint64_t session,
                                           QVTradingAccountListResponseCallback callback) {
  return StoreTradingRequest(session, kAccountListRequest, {}, Request::AsCallback(callback));
}

uint64_t QVCreateTradingBalancesRequest(uint64_t session, const _QVTRADING_ACCOUNT& account,
                                        QVTradingBalancesResponseCallback callback) {
  return StoreTradingRequest(session, kBalancesRequest, {{&account, kAccountSize}},
                             Request::AsCallback(callback));
}

uint64_t QVCreateTradingOrderListRequest(uint64_t session, const _QVTRADING_ACCOUNT& account,
                                         QVTradingOrderListResponseCallback callback) {
  return StoreTradingRequest(session, kOrderListRequest, {{&account, kAccountSize}},
                             Request::AsCallback(callback));
}

uint64_t QVCreateTradingPositionListRequest(uint64_t session, const _QVTRADING_ACCOUNT& account,
                                            QVTradingPositionListResponseCallback callback) {
  return StoreTradingRequest(session, kPositionListRequest, {{&account, kAccountSize}},
                             Request::AsCallback(callback));
}

uint64_t QVCreateTradingOrderRequest(uint64_t session, const _QVTRADING_ACCOUNT& account,
                                     const _QVTRADING_ORDER& order,
                                     QVTradingOrderResponseCallback callback) {
  return StoreTradingRequest(session, kOrderRequest,
                             {{&account, kAccountSize}, {&order, kOrderSize}},
                             Request::AsCallback(callback));
}

uint64_t QVCreateTradingOrderModifyRequest(uint64_t session, const _QVTRADING_ACCOUNT& account,
                                           const _QVTRADING_ORDER& currentOrder,
                                           const _QVTRADING_ORDER& wantedOrder,
                                           QVTradingOrderModifyResponseCallback callback) {
  return StoreTradingRequest(
      session, kOrderModifyRequest,
      {{&account, kAccountSize}, {&currentOrder, kOrderSize}, {&wantedOrder, kOrderSize}},
      Request::AsCallback(callback));
}

uint64_t QVCreateTradingOrderCancelRequest(uint64_t session, const _QVTRADING_ACCOUNT& account,
                                           const _QVTRADING_ORDER& order,
                                           QVTradingOrderCancelResponseCallback callback) {
  return StoreTradingRequest(session, kOrderCancelRequest,
                             {{&account, kAccountSize}, {&order, kOrderSize}},
                             Request::AsCallback(callback));
}

// --- handlers ---

void ServerConnection::HandleTradingAccountListResponse(const uint8_t* body, uint32_t length) {
  struct Family : TradingFamily<QVTradingAccountListResponseCallback, kAccountListRecords> {
    void CallBack(Callback callback, uint64_t id, AnswerBody& answer) {
      const uint16_t count =
          static_cast<uint16_t>(WholeRecords(LoadU16(answer.bytes + kAccountListCountOffset),
                                             answer.length, kAccountListRecords, kAccountSize));
      callback(id,
               count > 0
                   ? reinterpret_cast<const _QVTRADING_ACCOUNT*>(answer.bytes + kAccountListRecords)
                   : nullptr,
               count);
    }
  } family;
  HandleAnswer(session_->GetRequests(), kAccountListRequest + 1, body, length, family);
}

void ServerConnection::HandleTradingBalancesResponse(const uint8_t* body, uint32_t length) {
  struct Family : TradingFamily<QVTradingBalancesResponseCallback,
                                kAfterAccount + sizeof(_QVTRADING_BALANCES)> {
    void CallBack(Callback callback, uint64_t id, AnswerBody& answer) {
      callback(id, AccountAt(answer.bytes),
               *reinterpret_cast<const _QVTRADING_BALANCES*>(answer.bytes + kAfterAccount));
    }
  } family;
  HandleAnswer(session_->GetRequests(), kBalancesRequest + 1, body, length, family);
}

void ServerConnection::HandleTradingOrderListResponse(const uint8_t* body, uint32_t length) {
  struct Family : TradingFamily<QVTradingOrderListResponseCallback, kSeriesRecords> {
    void CallBack(Callback callback, uint64_t id, AnswerBody& answer) {
      const uint32_t count = WholeRecords(LoadU32(answer.bytes + kSeriesCountOffset), answer.length,
                                          kSeriesRecords, kOrderSize);
      callback(id, AccountAt(answer.bytes),
               count > 0 ? reinterpret_cast<const _QVTRADING_ORDER*>(answer.bytes + kSeriesRecords)
                         : nullptr,
               count);
    }
  } family;
  HandleAnswer(session_->GetRequests(), kOrderListRequest + 1, body, length, family);
}

void ServerConnection::HandleTradingPositionListResponse(const uint8_t* body, uint32_t length) {
  struct Family : TradingFamily<QVTradingPositionListResponseCallback, kSeriesRecords> {
    void CallBack(Callback callback, uint64_t id, AnswerBody& answer) {
      const uint32_t count = WholeRecords(LoadU32(answer.bytes + kSeriesCountOffset), answer.length,
                                          kSeriesRecords, sizeof(_QVTRADING_POSITION));
      callback(id, AccountAt(answer.bytes),
               count > 0
                   ? reinterpret_cast<const _QVTRADING_POSITION*>(answer.bytes + kSeriesRecords)
                   : nullptr,
               count);
    }
  } family;
  HandleAnswer(session_->GetRequests(), kPositionListRequest + 1, body, length, family);
}

namespace qvlib {

namespace {

// The order and cancel answers share one layout.
template <typename Fn>
struct OrderFamily : TradingFamily<Fn, kOrderMessages + 2> {
  void CallBack(Fn callback, uint64_t id, AnswerBody& answer) {
    TradingMessages messages;
    DecodeTradingMessages(answer.bytes, answer.length, kOrderMessages, messages);
    callback(id, AccountAt(answer.bytes), OrderAt(answer.bytes, kOrderOffset), messages.Array(),
             messages.Count());
  }
};

template <typename Fn>
void HandleOrderAnswer(Session* session, uint16_t answerType, const uint8_t* body,
                       uint32_t length) {
  OrderFamily<Fn> family;
  HandleAnswer(session->GetRequests(), answerType, body, length, family);
}

}  // namespace

}  // namespace qvlib

void ServerConnection::HandleTradingOrderResponse(const uint8_t* body, uint32_t length) {
  HandleOrderAnswer<QVTradingOrderResponseCallback>(session_, kOrderRequest + 1, body, length);
}

void ServerConnection::HandleTradingOrderCancelResponse(const uint8_t* body, uint32_t length) {
  HandleOrderAnswer<QVTradingOrderCancelResponseCallback>(session_, kOrderCancelRequest + 1, body,
                                                          length);
}

void ServerConnection::HandleTradingOrderModifyResponse(const uint8_t* body, uint32_t length) {
  struct Family : TradingFamily<QVTradingOrderModifyResponseCallback, kModifyMessages + 2> {
    void CallBack(Callback callback, uint64_t id, AnswerBody& answer) {
      // The service's text may fill all its bytes: the callback gets a copy
      // that always ends in a 0.
      char text[kTradingModifyTextBytes + 1];
      std::memcpy(text, answer.bytes + kModifyTextOffset, kTradingModifyTextBytes);
      text[kTradingModifyTextBytes] = 0;
      TradingMessages messages;
      DecodeTradingMessages(answer.bytes, answer.length, kModifyMessages, messages);
      callback(id, AccountAt(answer.bytes), OrderAt(answer.bytes, kModifyOrderOffset), text,
               messages.Array(), messages.Count());
    }
  } family;
  HandleAnswer(session_->GetRequests(), kOrderModifyRequest + 1, body, length, family);
}

void ServerConnection::HandleTradeExecution(const uint8_t* body, uint32_t length) {
  QVTradeExecutionCallback callback = session_->GetTradeExecutionCallback();
  if (callback == nullptr || body == nullptr || length < sizeof(_QVTRADING_EXECUTION)) return;
  callback(*reinterpret_cast<const _QVTRADING_EXECUTION*>(body));
}
