// The time-zone change: the request (message 58) and its answer (59), whose
// time-zone block becomes the callback's record and whose name, when it has
// one, becomes the session's time-zone name for every later login.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/ApiState.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/TimeZoneBlock.h"
#include "wire/WireFormat.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr uint32_t kTimezoneChangeRequestType = 58;
constexpr uint32_t kNameBytes = 50;
constexpr uint32_t kRequestSize = 8 + kNameBytes;
constexpr uint32_t kAnswerSize = 8 + kTimeZoneBlockSize;

static_assert(kAnswerSize == 85, "the answer is the request id and the time-zone block");

}  // namespace

}  // namespace qvlib

uint64_t QVCreateTimezoneChangeRequest(uint64_t sessionHandle, const char* timeZoneName,
                                       QVTimezoneChangeResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  uint8_t body[kRequestSize] = {};
  const uint64_t id = session->NextRequestId();
  StoreU64(body, id);
  if (timeZoneName != nullptr) {
    // Not terminated when the name fills the field.
    size_t n = 0;
    while (n < kNameBytes && timeZoneName[n] != 0) ++n;
    std::memcpy(body + 8, timeZoneName, n);
  }
  session->GetRequests()->Add(id, Request(kTimezoneChangeRequestType, id, body, sizeof body,
                                          Request::AsCallback(callback), false));
  return id;
}

void ServerConnection::HandleTimezoneChangeResponse(const uint8_t* body, uint32_t length) {
  if (body == nullptr || length < 8) return;
  const uint64_t id = LoadU64(body);
  Requests* requests = session_->GetRequests();
  QVTimezoneChangeResponseCallback callback = nullptr;
  // An answer to no waiting request of this family changes nothing, the
  // session's name included.
  if (requests->FindAnswered(kTimezoneChangeRequestType + 1, id, callback) !=
      Requests::Answered::Found) {
    return;
  }
  // Too short for its block: dropped, and the request left to time out.
  if (length < kAnswerSize) return;
  _QVTIMEZONE zone;
  DecodeTimeZoneBlock(body + 8, zone);
  const char* name = reinterpret_cast<const char*>(zone.name);
  // Taken before the callback, which may write to the record it is given.
  const std::string newName(name, std::find(name, name + sizeof zone.name, '\0'));
  if (callback != nullptr) callback(HandleFromSession(session_), id, &zone);
  requests->Close(id);
  // After the callback: a login built inside it still carries the old name.
  if (!newName.empty()) session_->SetTimeZone(newName);
}
