// Alerts: the subscription and history builders, their answers, the decoding
// of alert records, the pushed alert update and the re-send of the
// subscriptions after a login.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/AlertsSubscriptions.h"
#include "streams/StreamSubscriptions.h"
#include "wire/SymbolConversion.h"
#include "wire/WireFormat.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr uint32_t kAlertHistoryRequestType = 300;
constexpr uint32_t kAlertSubscriptionRequestType = 302;
constexpr size_t kSubscriptionHeadSize = 18;
constexpr size_t kHistoryHeadSize = 34;
constexpr size_t kFilterItemSize = 12;
constexpr size_t kHistoryAnswerHeadSize = 11;  // id, response code, record count
constexpr size_t kSubscriptionAnswerSize = 9;  // id, response code

// Wire bytes of an alert's value, by alert type.
uint32_t ValueBytes(uint32_t alertType) {
  if (alertType == 1 || alertType == 2 || alertType == 52 || alertType == 53) return 16;
  if ((alertType >= 5 && alertType <= 12) || (alertType >= 27 && alertType <= 49) ||
      (alertType >= 54 && alertType <= 63)) {
    return 8;
  }
  if ((alertType >= 15 && alertType <= 22) || alertType == 50 || alertType == 51) return 2;
  if (alertType >= 23 && alertType <= 26) return 4;
  return 0;
}

// The short form carries 11 text bytes and no future or option fields: a
// symbol it cannot carry whole would name another instrument.
bool ToShortSymbol(const _QVSYMBOL& symbol, uint8_t* out) {
  Sorvanta::LONG_SYMBOL wire;
  std::memset(&wire, 0, sizeof wire);
  Helpers::ConvertSymbol(symbol, wire);
  if (wire.symbolType == 'F' || wire.symbolType == 'O' || wire.symbolType == 'P') return false;
  constexpr size_t kShortText = kShortSymbolSize - 3;
  for (size_t i = kShortText; i < sizeof wire.text; ++i) {
    if (wire.text[i] != 0) return false;
  }
  return LongToShortSymbol(&wire, out);
}

void AppendValue(std::vector<uint8_t>& out, uint32_t valueType, const uint8_t* value) {
  uint8_t bytes[8] = {};
  if (valueType == 1 || valueType == 2) std::memcpy(bytes, value, sizeof bytes);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Symbols, alert items and filter items, as both messages carry them.
bool AppendLists(std::vector<uint8_t>& body, const _QVSYMBOL* symbols, uint16_t symbolCount,
                 const _QVALERT_LIST_ITEM* alerts, uint16_t alertCount,
                 const _QVFILTER_LIST_ITEM* filters, uint16_t filterCount) {
  if ((symbols == nullptr && symbolCount != 0) || (alerts == nullptr && alertCount != 0) ||
      (filters == nullptr && filterCount != 0)) {
    return false;
  }
  for (uint16_t i = 0; i < symbolCount; ++i) {
    uint8_t shortSymbol[kShortSymbolSize];
    _QVSYMBOL symbol;
    std::memcpy(&symbol, symbols + i, sizeof symbol);
    if (!ToShortSymbol(symbol, shortSymbol)) return false;
    body.insert(body.end(), shortSymbol, shortSymbol + sizeof shortSymbol);
  }
  for (uint16_t i = 0; i < alertCount; ++i) {
    _QVALERT_LIST_ITEM item;
    std::memcpy(&item, alerts + i, sizeof item);
    AppendU16(body, static_cast<uint16_t>(item.alertType - 1));
    const bool withParameter = item.alertParameter != 0;
    body.push_back(withParameter ? 1 : 0);
    if (withParameter) {
      AppendU16(body, static_cast<uint16_t>(item.alertParameter - 1));
      body.push_back(static_cast<uint8_t>(item.valueType));
      AppendValue(body, item.valueType, item.valueBytes);
    }
  }
  for (uint16_t i = 0; i < filterCount; ++i) {
    _QVFILTER_LIST_ITEM item;
    std::memcpy(&item, filters + i, sizeof item);
    AppendU16(body, static_cast<uint16_t>(item.filterType - 1));
    body.push_back(static_cast<uint8_t>(item.filterCode));
    body.push_back(static_cast<uint8_t>(item.valueType));
    AppendValue(body, item.valueType, item.valueBytes);
  }
  return true;
}

uint64_t StoreAlertRequest(Session* session, uint32_t type, std::vector<uint8_t>& body, uint64_t id,
                           Request::Callback callback) {
  StoreU64(body.data(), id);
  if (!session->GetRequests()->Add(id,
                                   Request(type, id, body.data(), body.size(), callback, false))) {
    return 0;
  }
  return id;
}

}  // namespace

}  // namespace qvlib

uint64_t QVCreateAlertSubscriptionRequest(uint64_t sessionHandle, _QVSYMBOL* symbols,
                                          uint16_t symbolCount, _QVALERT_LIST_ITEM* alerts,
                                          uint16_t alertCount, _QVFILTER_LIST_ITEM* filters,
                                          uint16_t filterCount,
                                          QVAlertSubscriptionType subscriptionType,
                                          uint16_t alertSubscriptionId,
                                          QVAlertSubscriptionResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  std::vector<uint8_t> body(kSubscriptionHeadSize, 0);
  StoreU16(body.data() + 8, static_cast<uint16_t>(subscriptionType));
  StoreU16(body.data() + 10, alertSubscriptionId);
  StoreU16(body.data() + 12, alertCount);
  StoreU16(body.data() + 14, filterCount);
  StoreU16(body.data() + 16, symbolCount);
  body.reserve(kSubscriptionHeadSize + kShortSymbolSize * symbolCount + 14u * alertCount +
               kFilterItemSize * filterCount);
  if (!AppendLists(body, symbols, symbolCount, alerts, alertCount, filters, filterCount)) return 0;
  return StoreAlertRequest(session.get(), kAlertSubscriptionRequestType, body,
                           session->NextRequestId(), Request::AsCallback(callback));
}

uint64_t QVCreateAlertHistoryRequest(uint64_t sessionHandle, _QVSYMBOL* symbols,
                                     uint16_t symbolCount, _QVALERT_LIST_ITEM* alerts,
                                     uint16_t alertCount, _QVFILTER_LIST_ITEM* filters,
                                     uint16_t filterCount, const _QVTIME& begin, const _QVTIME& end,
                                     uint16_t historyValue1, uint16_t historyValue2,
                                     QVAlertHistoryResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  std::vector<uint8_t> body(kHistoryHeadSize, 0);
  StoreU64(body.data() + 8, Helpers::QVTimeToEpochMicros(begin));
  StoreU64(body.data() + 16, Helpers::QVTimeToEpochMicros(end));
  StoreU16(body.data() + 24, alertCount);
  StoreU16(body.data() + 26, filterCount);
  StoreU16(body.data() + 28, symbolCount);
  StoreU16(body.data() + 30, historyValue1);
  StoreU16(body.data() + 32, historyValue2);
  if (!AppendLists(body, symbols, symbolCount, alerts, alertCount, filters, filterCount)) return 0;
  return StoreAlertRequest(session.get(), kAlertHistoryRequestType, body, session->NextRequestId(),
                           Request::AsCallback(callback));
}

namespace qvlib {

uint32_t DecodeAlertRecord(const uint8_t* wire, size_t available, _QVALERT_RECORD& out) {
  std::memset(&out, 0, sizeof out);
  if (wire == nullptr || available < kAlertRecordFixedSize) return 0;
  const uint32_t alertType = static_cast<uint32_t>(LoadU16(wire + 30)) + 1;
  const uint32_t valueBytes = ValueBytes(alertType);
  if (available < kAlertRecordFixedSize + valueBytes) return 0;
  out.first = LoadU64(wire);
  Sorvanta::LONG_SYMBOL symbol;
  ShortToLongSymbol(wire + 8, &symbol);
  _QVSYMBOL converted{};
  Helpers::ConvertSymbol(symbol, converted);
  std::memcpy(&out.symbol, &converted, sizeof converted);
  const _QVTIME time = Helpers::EpochMicrosToQVTime(LoadU64(wire + 22));
  std::memcpy(&out.time, &time, sizeof time);
  out.alertType = alertType;
  out.field16 = LoadU16(wire + 32);
  const uint8_t* value = wire + kAlertRecordFixedSize;
  if (alertType == 1 || alertType == 2) {
    std::memcpy(out.value, value, 8);
    const _QVTIME at = Helpers::EpochMicrosToQVTime(LoadU64(value + 8));
    std::memcpy(out.value + 8, &at, sizeof at);
  } else {
    std::memcpy(out.value, value, valueBytes);
  }
  return kAlertRecordFixedSize + valueBytes;
}

}  // namespace qvlib

void ServerConnection::HandleAlertHistoryResponse(const uint8_t* body, uint32_t length) {
  struct Family : AnswerFamily<QVAlertHistoryResponseCallback, std::vector<uint8_t>> {
    bool Decode(const uint8_t* body, uint32_t length, std::vector<uint8_t>& buffer) {
      if (length < kHistoryAnswerHeadSize) return false;
      // The records are walked by the body's length; the buffer grows with
      // the records decoded, never from the count the service announces.
      buffer.assign(sizeof(_QVALERT_HISTORY_RESPONSE), 0);
      uint16_t decoded = 0;
      size_t at = kHistoryAnswerHeadSize;
      _QVALERT_RECORD record;
      while (at < length && decoded < 0xFFFF) {
        const uint32_t used = DecodeAlertRecord(body + at, length - at, record);
        if (used == 0) break;
        const size_t end = buffer.size();
        buffer.resize(end + sizeof record);
        std::memcpy(buffer.data() + end, &record, sizeof record);
        at += used;
        ++decoded;
      }
      // The count is the service's, cut to the records decoded.
      _QVALERT_HISTORY_RESPONSE head{};
      head.responseType = body[8];
      head.recordCount = std::min(LoadU16(body + 9), decoded);
      std::memcpy(buffer.data(), &head, sizeof head);
      return true;
    }
    void CallBack(Callback callback, uint64_t id, std::vector<uint8_t>& buffer) {
      callback(id, reinterpret_cast<_QVALERT_HISTORY_RESPONSE*>(buffer.data()));
    }
  } family;
  HandleAnswer(session_->GetRequests(), kAlertHistoryRequestType + 1, body, length, family);
}

void ServerConnection::HandleAlertSubscriptionResponse(const uint8_t* body, uint32_t length) {
  struct Family
      : AnswerFamily<QVAlertSubscriptionResponseCallback, _QVALERT_SUBSCRIPTION_RESPONSE> {
    bool Decode(const uint8_t* body, uint32_t length, _QVALERT_SUBSCRIPTION_RESPONSE& response) {
      if (length < kSubscriptionAnswerSize) return false;
      response = _QVALERT_SUBSCRIPTION_RESPONSE{};
      response.responseType = body[8];
      return true;
    }
    void CallBack(Callback callback, uint64_t id, _QVALERT_SUBSCRIPTION_RESPONSE& response) {
      callback(id, &response);
    }
  } family;
  HandleAnswer(session_->GetRequests(), kAlertSubscriptionRequestType + 1, body, length, family);
}

void ServerConnection::HandleAlertUpdate(const uint8_t* body, uint32_t length) {
  session_->GetAlertsSubscriptions()->DeliverAlertUpdate(body, length);
}

namespace qvlib {

void AlertsSubscriptions::DeliverAlertUpdate(const uint8_t* body, uint32_t length) {
  if (body == nullptr) return;
  _QVALERT_UPDATE update;
  const uint32_t used = DecodeAlertRecord(body, length, update.record);
  if (used == 0) return;
  // Once per id that follows the record, in order; a byte left over is no id.
  for (size_t at = used; at + 2 <= length; at += 2) {
    update.alertSubscriptionId = LoadU16(body + at);
    if (QVAlertUpdateCallback callback = session_->GetAlertUpdateCallback()) callback(&update);
    DispatchAlertUpdate(&update);
  }
}

void AlertsSubscriptions::Resubscribe() {
  // The stored bodies get their new ids under the lock; the writes, which
  // may block on the socket, happen after it is released.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> resend;
  {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
    for (auto& entry : subscriptions_) {
      std::vector<uint8_t>& stored = entry.second;
      if (stored.size() < 8) continue;
      const uint64_t id = session_->NextRequestId();
      StoreU64(stored.data(), id);
      resend.emplace_back(id, stored);
    }
  }
  Requests* requests = session_->GetRequests();
  for (auto& item : resend) {
    const std::vector<uint8_t>& body = item.second;
    if (!requests->Add(item.first, Request(kAlertSubscriptionRequestType, item.first, body.data(),
                                           body.size(), nullptr, false))) {
      continue;
    }
    requests->SetTimeout(item.first, kResendTimeoutMs, nullptr);
    if (requests->AcquireSlot(item.first) == Requests::Slot::Acquired) {
      requests->Write(item.first, kAlertSubscriptionRequestType, body, false);
    }
  }
}

}  // namespace qvlib
