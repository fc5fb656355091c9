// QVSendRequest and QVCloseRequest: the application's handles on the
// request table.
#include "core/ApiState.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/Requests.h"
#include "streams/AlertsSubscriptions.h"
#include "wire/WireFormat.h"

using namespace qvlib;

namespace qvlib {

namespace {
constexpr uint32_t kAlertSubscriptionMessage = 302;
}  // namespace

}  // namespace qvlib

bool QVSendRequest(uint64_t sessionHandle, uint64_t requestId, uint32_t timeoutMs,
                   QVRequestTimeoutCallback timeoutCallback) {
  if (!qvapi::IsInitialized()) return false;
  SessionCall session(sessionHandle);
  if (!session) return false;
  Requests* requests = session->GetRequests();
  Request request;
  if (!requests->Get(requestId, request)) return false;
  // Never enciphered under the built-in key: refused, unsent and unarmed,
  // until a successful login on this connection puts the session's own key
  // in force.
  const bool needsOwnKey = request.IsEncrypted() && request.GetMessageType() != kLoginMessageType;
  if (needsOwnKey && !SessionAccess::OwnKeyInForce(*session.get())) return false;

  if (request.GetMessageType() == kAlertSubscriptionMessage) {
    const std::vector<uint8_t>& body = request.GetBody();
    if (body.size() >= 12) {
      const uint16_t command = LoadU16(body.data() + 8);
      const uint16_t id = LoadU16(body.data() + 10);
      AlertsSubscriptions* alerts = session->GetAlertsSubscriptions();
      if (command == 1) alerts->Set(id, body);
      if (command == 2) alerts->Remove(id);
      if (command == 3) alerts->Clear();
    }
  }

  requests->SetTimeout(requestId, timeoutMs, timeoutCallback);
  switch (requests->AcquireSlot(requestId)) {
    case Requests::Slot::Missing:
      return false;
    case Requests::Slot::Held:
    case Requests::Slot::AlreadyCounted:
      // Held requests go out from the send thread; one already let through
      // is not written a second time.
      return true;
    case Requests::Slot::Acquired:
      break;
  }
  switch (requests->Write(requestId, request.GetMessageType(), request.GetBody(),
                          request.IsEncrypted())) {
    case ServerConnectionAccess::WriteResult::Written:
      return true;
    case ServerConnectionAccess::WriteResult::Failed:
      // Counted and armed all the same: its time-out reports it.
      return false;
    case ServerConnectionAccess::WriteResult::Refused:
      break;
  }
  // A login built since the check above took the key away before the
  // write: refused like a request that came too early, not left counted
  // and unwritten.
  requests->Unsend(requestId, request);
  return false;
}

bool QVCloseRequest(uint64_t sessionHandle, uint64_t requestId) {
  if (!qvapi::IsInitialized()) return false;
  SessionCall session(sessionHandle);
  return session && session->GetRequests()->Close(requestId);
}
