// Exchange sessions: the list request (message 50) in both forms, its
// answer (51), and the state and data updates the service pushes (52, 53),
// which are delivered at once on the thread that handles server messages,
// never through the stream queue.
#include "families/sessions/ExchangeSessions.h"

#include <cstring>

#include "core/ApiState.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/StreamUpdateDelivery.h"
#include "wire/SymbolConversion.h"
#include "wire/TimeConversion.h"
#include "wire/WireFormat.h"

using namespace qvlib;

// --- builders ---

namespace qvlib {

namespace {

// Both forms share the body: request id, symbol, then what the form puts
// at 43 to 63.
uint64_t StoreExchangeSessionsRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                                      uint8_t (&body)[kExchangeSessionsRequestSize],
                                      QVExchangeSessionsListResponseCallback callback) {
  SessionCall session(sessionHandle);
  if (!session) return 0;
  WriteWireSymbol(symbol, body + 8);
  const uint64_t id = session->NextRequestId();
  StoreU64(body, id);
  session->GetRequests()->Add(id, Request(kExchangeSessionsRequestType, id, body, sizeof body,
                                          Request::AsCallback(callback), false));
  return id;
}

}  // namespace

}  // namespace qvlib

uint64_t QVCreateExchangeSessionsListRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                                             const _QVTIME& beginTime, const _QVTIME& endTime,
                                             QVExchangeSessionsListResponseCallback callback) {
  if (!qvapi::IsInitialized() || sessionHandle == 0) return 0;
  uint8_t body[kExchangeSessionsRequestSize] = {};
  StoreU64(body + 43, Helpers::QVTimeToEpochMicros(beginTime));
  StoreU64(body + 51, Helpers::QVTimeToEpochMicros(endTime));
  return StoreExchangeSessionsRequest(sessionHandle, symbol, body, callback);
}

uint64_t QVCreateExchangeSessionsListRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                                             const _QVTIME& time, uint32_t count, bool flag,
                                             QVExchangeSessionsListResponseCallback callback) {
  if (!qvapi::IsInitialized() || sessionHandle == 0) return 0;
  uint8_t body[kExchangeSessionsRequestSize] = {};
  StoreU64(body + 43, Helpers::QVTimeToEpochMicros(time));
  StoreU32(body + 51, count);
  body[63] = flag ? 1 : 0;
  return StoreExchangeSessionsRequest(sessionHandle, symbol, body, callback);
}

// --- decoding ---

namespace qvlib {

size_t DecodeExchangeSession(const uint8_t* p, size_t left, _QVEXCHANGE_SESSION& out) {
  std::memset(&out, 0, sizeof out);
  if (p == nullptr || left < kWireExchangeSessionHeadSize) return 0;
  const uint8_t periods = p[16];
  const size_t size =
      kWireExchangeSessionHeadSize + static_cast<size_t>(periods) * kWireExchangeSessionPeriodSize;
  if (left < size) return 0;
  out.beginTime = EpochMicrosToTime(LoadU64(p));
  out.endTime = EpochMicrosToTime(LoadU64(p + 8));
  out.periodCount = periods;
  const uint8_t* period = p + kWireExchangeSessionHeadSize;
  for (uint32_t i = 0; i < periods && i < kExchangeSessionPeriodSlots;
       ++i, period += kWireExchangeSessionPeriodSize) {
    _QVEXCHANGE_SESSION_PERIOD& slot = out.periods[i];
    slot.periodCode = period[0];
    slot.beginTime = EpochMicrosToTime(LoadU64(period + 1));
    slot.endTime = EpochMicrosToTime(LoadU64(period + 9));
    slot.firstCode = period[17];
    slot.secondCode = period[18];
  }
  return size;
}

bool DecodeExchangeSessionsAnswer(const uint8_t* body, uint32_t length,
                                  ExchangeSessionsAnswer& answer) {
  std::memset(&answer.head, 0, sizeof answer.head);
  answer.sessions.clear();
  if (body == nullptr || length < kExchangeSessionsAnswerHeadSize) return false;
  ReadWireSymbol(body + 8, answer.head.symbol);
  const uint32_t announced = LoadU32(body + 43);
  // No more room than the body's bytes could fill, whatever the count says.
  const size_t left = length - kExchangeSessionsAnswerHeadSize;
  const size_t fit = left / kWireExchangeSessionHeadSize;
  answer.sessions.reserve(announced < fit ? announced : fit);
  const uint8_t* p = body + kExchangeSessionsAnswerHeadSize;
  const uint8_t* const end = body + length;
  _QVEXCHANGE_SESSION session;
  for (uint32_t i = 0; i < announced; ++i) {
    const size_t used = DecodeExchangeSession(p, static_cast<size_t>(end - p), session);
    if (used == 0) break;  // cut short: the sessions before it are kept
    answer.sessions.push_back(session);
    p += used;
  }
  answer.head.sessionCount = static_cast<uint32_t>(answer.sessions.size());
  return true;
}

bool DecodeExchangeSessionStateUpdate(const uint8_t* body, uint32_t length,
                                      _QVSTREAM_UPDATE& record) {
  std::memset(&record, 0, sizeof record);
  if (body == nullptr || length < kExchangeSessionStateUpdateSize) return false;
  _QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE update;
  std::memset(&update, 0, sizeof update);
  update.leadCode = body[0];
  ReadWireSymbol(body + 1, update.symbol);
  update.firstCode = body[36];
  update.secondCode = body[37];
  record.updateType = QVStreamUpdateTypeExchangeSessionState;
  std::memcpy(record.member, &update, sizeof update);
  return true;
}

bool DecodeExchangeSessionDataUpdate(const uint8_t* body, uint32_t length,
                                     _QVSTREAM_UPDATE& record) {
  std::memset(&record, 0, sizeof record);
  if (body == nullptr || length < kExchangeSessionDataUpdateHeadSize) return false;
  _QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE update;
  std::memset(&update, 0, sizeof update);
  _QVEXCHANGE_SESSION session;
  if (DecodeExchangeSession(body + kExchangeSessionDataUpdateHeadSize,
                            length - kExchangeSessionDataUpdateHeadSize, session) == 0) {
    return false;
  }
  update.leadCode = body[0];
  ReadWireSymbol(body + 1, update.symbol);
  update.session = session;
  record.updateType = QVStreamUpdateTypeExchangeSessionData;
  std::memcpy(record.member, &update, sizeof update);
  return true;
}

}  // namespace qvlib

// --- handlers ---

void ServerConnection::HandleExchangeSessionsListResponse(const uint8_t* body, uint32_t length) {
  struct Family : AnswerFamily<QVExchangeSessionsListResponseCallback, ExchangeSessionsAnswer> {
    bool Decode(const uint8_t* body, uint32_t length, ExchangeSessionsAnswer& answer) {
      return DecodeExchangeSessionsAnswer(body, length, answer);
    }
    void CallBack(Callback callback, uint64_t id, ExchangeSessionsAnswer& answer) {
      callback(id, &answer.head, answer.sessions.empty() ? nullptr : answer.sessions.data());
    }
  } family;
  HandleAnswer(session_->GetRequests(), kExchangeSessionsRequestType + 1, body, length, family);
}

namespace qvlib {

namespace {

// Stream updates that never wait in the queue: the callback, then the
// listeners, on this thread.
void DeliverAtOnce(Session* session, _QVSTREAM_UPDATE& record) {
  DeliverStreamRecord(session, &record, false);
}

}  // namespace

}  // namespace qvlib

void ServerConnection::HandleExchangeSessionStateUpdate(const uint8_t* body, uint32_t length) {
  _QVSTREAM_UPDATE record;
  if (!DecodeExchangeSessionStateUpdate(body, length, record)) return;
  DeliverAtOnce(session_, record);
}

void ServerConnection::HandleExchangeSessionDataUpdate(const uint8_t* body, uint32_t length) {
  _QVSTREAM_UPDATE record;
  if (!DecodeExchangeSessionDataUpdate(body, length, record)) return;
  DeliverAtOnce(session_, record);
}
