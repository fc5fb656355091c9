// The one door of every event: QVRedirectPumpMessage, and the table that
// takes each server message to its handler.
#include <array>

#include "core/ApiState.h"
#include "core/Session.h"
#include "net/PumpEvent.h"
#include "net/ServerConnection.h"
#include "qvplatform/Platform.h"
#include "requests/Requests.h"

using namespace qvlib;

namespace qvlib {

namespace {

using Handler = void (ServerConnection::*)(const uint8_t*, uint32_t);
// The table has one slot more than this number, so type 304 is itself a valid index.
constexpr size_t kMaxMessageType = 304;

// Slots not assigned here stay null because the array is value-initialized, and HandlePumpEvent
// drops a message whose slot is null. A new type above the maximum needs kMaxMessageType raised
// first, since operator[] does not check its index.
std::array<Handler, kMaxMessageType + 1> BuildDispatchTable() {
  std::array<Handler, kMaxMessageType + 1> t{};
  t[2] = &ServerConnection::HandleLoginResponse;
  t[4] = &ServerConnection::HandleBarHistoryResponse;
  t[6] = &ServerConnection::HandleTickHistoryResponse;
  t[8] = &ServerConnection::HandleMarketMoversDbResponse;
  t[10] = &ServerConnection::HandleMarketMoversStreamResponse;
  t[11] = &ServerConnection::HandleMarketMoversUpdate;
  t[13] = &ServerConnection::HandleSnapshotDbResponse;
  t[15] = &ServerConnection::HandleQuoteStreamResponse;
  t[16] = &ServerConnection::HandleQuoteUpdate;
  t[17] = &ServerConnection::HandleTradeUpdate;
  t[18] = &ServerConnection::HandleCountedMessage;
  t[21] = &ServerConnection::HandleServerTime;
  t[22] = &ServerConnection::HandleServerDisconnect;
  t[32] = &ServerConnection::HandleBookStreamResponse;
  t[34] = &ServerConnection::HandleBookSnapshotResponse;
  t[36] = &ServerConnection::HandleBookPriceStatisticsResponse;
  t[37] = &ServerConnection::HandleBookAddUpdate;
  t[38] = &ServerConnection::HandleBookChangeUpdate;
  t[39] = &ServerConnection::HandleBookDeleteUpdate;
  t[40] = &ServerConnection::HandleBookDeleteRangeUpdate;
  t[41] = &ServerConnection::HandleBookTradeUpdate;
  t[42] = &ServerConnection::HandleOptionCalcsUpdate;
  t[51] = &ServerConnection::HandleExchangeSessionsListResponse;
  t[52] = &ServerConnection::HandleExchangeSessionStateUpdate;
  t[53] = &ServerConnection::HandleExchangeSessionDataUpdate;
  t[55] = &ServerConnection::HandleSymbolListResponse;
  t[57] = &ServerConnection::HandleGenericListResponse;
  t[59] = &ServerConnection::HandleTimezoneChangeResponse;
  t[101] = &ServerConnection::HandleTradingAccountListResponse;
  t[103] = &ServerConnection::HandleTradingBalancesResponse;
  t[105] = &ServerConnection::HandleTradingOrderListResponse;
  t[107] = &ServerConnection::HandleTradingPositionListResponse;
  t[109] = &ServerConnection::HandleTradingOrderResponse;
  t[111] = &ServerConnection::HandleTradingOrderModifyResponse;
  t[113] = &ServerConnection::HandleTradingOrderCancelResponse;
  t[114] = &ServerConnection::HandleTradeExecution;
  t[200] = &ServerConnection::HandleAdminMessage;
  t[301] = &ServerConnection::HandleAlertHistoryResponse;
  t[303] = &ServerConnection::HandleAlertSubscriptionResponse;
  t[304] = &ServerConnection::HandleAlertUpdate;
  return t;
}

// Filled once during static initialization and const afterwards, so threads can read it without a
// lock.
const std::array<Handler, kMaxMessageType + 1> kDispatch = BuildDispatchTable();

// Handles one event of a session known to be alive.
void HandlePumpEvent(Session* session, const PumpEvent* event) {
  // Only the kind is checked for null. Whoever raises an event must fill the entries its kind
  // reads below.
  if (event->entries[0] == nullptr) return;
  const uint64_t sessionHandle = HandleFromSession(session);
  // Covers the whole switch, callbacks included: IsMessageThread asks this scope whether the
  // session is being delivered to.
  SessionDeliveryScope scope(session);
  const uint32_t kind = *static_cast<const uint32_t*>(event->entries[0]);
  switch (kind) {
    case PumpEventConnected: {
      // The reset precedes the callback, so it cannot undo what the application starts from inside
      // it.
      ResetForNewConnection(session);
      if (QVSessionStatusCallback cb = session->GetStatusCallback()) {
        cb(sessionHandle, QVSessionStatusConnected);
      }
      break;
    }
    case PumpEventDisconnected: {
      const auto status =
          static_cast<QVSessionStatusType>(*static_cast<const uint32_t*>(event->entries[1]));
      if (QVSessionStatusCallback cb = session->GetStatusCallback()) cb(sessionHandle, status);
      break;
    }
    case PumpEventServerMessage: {
      // The casts must match the widths of the variables OnMessage points to: 16 bits for the
      // type, 32 for the length. Entry 2 is the body pointer itself and is null for an empty body.
      const uint16_t type = *static_cast<const uint16_t*>(event->entries[1]);
      const auto* body = static_cast<const uint8_t*>(event->entries[2]);
      const uint32_t length = *static_cast<const uint32_t*>(event->entries[3]);
      // The bound is tested first, as a 16-bit type can reach 65535. Type 305 stops there; type 58
      // passes it but finds a null slot, and both are dropped silently.
      if (type <= kMaxMessageType && kDispatch[type] != nullptr) {
        (session->GetServerConnection()->*kDispatch[type])(body, body != nullptr ? length : 0);
      }
      break;
    }
    case PumpEventRequestTimeout: {
      const uint64_t requestId = *static_cast<const uint64_t*>(event->entries[1]);
      // This entry holds the function pointer itself, not the address of a variable that holds it.
      auto callback = reinterpret_cast<QVRequestTimeoutCallback>(event->entries[2]);
      if (callback != nullptr) callback(requestId);
      // Closed only after the callback has returned, and also when there is no callback.
      session->GetRequests()->Close(requestId);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void RaisePumpEvent(Session* session, PumpEvent& event, bool viaWindow) {
  const HWND window = session->GetWindow();
  if (viaWindow && window != nullptr) {
    // SendMessageW returns only once the window procedure has processed the message. The record
    // and the locals its entries point to live on the raiser's stack, so a posted message would
    // leave them dangling.
    SendMessageW(window, session->GetWindowMessage(), 0, reinterpret_cast<LPARAM>(&event));
  } else if (qvapi::IsInitialized()) {
    // The raising thread is one of the session's own: the session outlives
    // the call, and no lookup of its handle is needed per message.
    HandlePumpEvent(session, &event);
  }
}

}  // namespace qvlib

// Entry point for the window route: lParam carries the address of the PumpEvent that
// RaisePumpEvent sent, while wParam is sent as 0 and ignored.
void QVRedirectPumpMessage(uint64_t sessionHandle, uint64_t wParam, uint64_t lParam) {
  (void)wParam;
  if (!qvapi::IsInitialized() || lParam == 0) return;
  SessionCall session(sessionHandle, true);
  // Here the handle comes from the application, so it is looked up; when no session is found, the
  // event is dropped without reading its record.
  if (!session) return;
  HandlePumpEvent(session.get(),
                  reinterpret_cast<const PumpEvent*>(static_cast<uintptr_t>(lParam)));
}
